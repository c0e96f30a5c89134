// How much memory file transcription leaves behind: the peak and final resident
// memory of a process after 1, 10 and 40 transcriptions through the shell's own
// path (OnDeviceTranscriber on a GLib main loop, the model lingering in the
// process's decoders as in the shell), against transcription_floor, a bare
// PocketSphinx program decoding the same files with the same model.
//
//   transcription_memory_bench [--as-live] [--runs R] [--counts 1,10,40] [FILE...]
//
// Every measurement is a fresh process; shell and floor alternate, R runs each
// (default 1), and the medians are reported. Without FILEs it takes the ten WAV
// recordings of pocketsphinx-testdata in turn. "final" is read right after the last
// transcription, with the model still loaded on both sides; "freed" once the shell's
// lingering model has been freed (up to 70 s later) and once the floor has freed its
// decoder.
#include <glib.h>

#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/OnDeviceTranscriber.h"
#include "core/platform/MainThread.h"

using namespace halcyra;
namespace fs = std::filesystem;

namespace {

// One measured process: transcribes `count` of `files` in turn through the shell's
// path and prints "peak KiB final KiB", then "freed KiB".
int shellWorker(int count, bool asLive, std::vector<fs::path> files) {
    bench::ScratchFolder data("halcyra-transcription-bench");
    const OnDeviceTranscriber::Models models{data.path() / "speech-models", SpeechModelCatalog()};
    const DictationEnginePlan plan{DictationEngineKind::speechTranscriber, Locale("en-US")};
    MainThread& main = processMainThread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int failures = 0;
    auto all = [&]() -> asio::awaitable<void> {
        // The model is in the data folder before the first transcription, as on every
        // launch after the first.
        auto transcriber = OnDeviceTranscriber::make(plan, models);
        auto install = transcriber->installAssets({});
        co_await std::move(install);
        for (int i = 0; i < count; ++i) {
            const fs::path& file = files[static_cast<std::size_t>(i) % files.size()];
            try {
                auto run = asLive ? OnDeviceTranscriber::transcribeAsLive(file, plan, models)
                                  : OnDeviceTranscriber::transcribe(file, plan, models);
                const std::string text = co_await std::move(run);
                if (text.empty()) std::fprintf(stderr, "no words in %s\n", file.c_str());
            } catch (const std::exception& error) {
                ++failures;
                std::fprintf(stderr, "%s: %s\n", file.c_str(), error.what());
            }
        }
        std::printf("peak %ld final %ld\n", halcyra::bench::statusKiB("self", "VmHWM"),
                    halcyra::bench::statusKiB("self", "VmRSS"));
        std::fflush(stdout);
        const auto& decoders = models.decoders();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(70);
        while (decoders->lingering() && std::chrono::steady_clock::now() < deadline) {
            co_await sleepFor(std::chrono::milliseconds(100));
        }
        // The freeing job has run once lingering reads false; give it a moment to
        // hand the memory back.
        co_await sleepFor(std::chrono::milliseconds(200));
        std::printf("freed %ld\n", halcyra::bench::statusKiB("self", "VmRSS"));
    };
    asio::co_spawn(main.executor(), all(), [loop, &failures](std::exception_ptr error) {
        if (error) ++failures;
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return failures == 0 ? 0 : 1;
}

struct Sample {
    double peak = 0, final = 0, freed = 0;  // MiB
};

std::optional<Sample> measure(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                      nullptr, &status, &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), error->message);
        g_error_free(error);
        return std::nullopt;
    }
    std::istringstream lines(out != nullptr ? out : "");
    g_free(out);
    std::map<std::string, long> values;
    std::string word;
    long value = 0;
    while (lines >> word >> value) values[word] = value;
    if (!g_spawn_check_wait_status(status, nullptr) || values.size() != 3) {
        std::fprintf(stderr, "%s did not finish its transcriptions\n", argv[0].c_str());
        return std::nullopt;
    }
    return Sample{values["peak"] / 1024.0, values["final"] / 1024.0, values["freed"] / 1024.0};
}

Sample medianOf(const std::vector<Sample>& samples) {
    std::vector<double> peak, final, freed;
    for (const auto& s : samples) {
        peak.push_back(s.peak);
        final.push_back(s.final);
        freed.push_back(s.freed);
    }
    return {bench::median(peak), bench::median(final), bench::median(freed)};
}

std::vector<int> countsOf(const std::string& list) {
    std::vector<int> counts;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (const int n = std::atoi(item.c_str()); n > 0) counts.push_back(n);
    }
    return counts;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    if (argc >= 3 && std::strcmp(argv[1], "--shell") == 0) {
        const bool asLive = std::strcmp(argv[2], "--as-live") == 0;
        const int first = asLive ? 3 : 2;
        if (argc < first + 2) return 2;
        return shellWorker(std::atoi(argv[first]), asLive,
                           std::vector<fs::path>(argv + first + 1, argv + argc));
    }

    bool asLive = false;
    int runs = 1;
    std::vector<int> counts{1, 10, 40};
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--as-live") {
            asLive = true;
        } else if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--counts" && i + 1 < argc) {
            counts = countsOf(argv[++i]);
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        const fs::path data = "/usr/share/pocketsphinx/test/data";
        for (const char* name :
             {"librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
              "librivox/sense_and_sensibility_01_austen_64kb-0880.wav",
              "librivox/sense_and_sensibility_01_austen_64kb-0890.wav",
              "librivox/sense_and_sensibility_01_austen_64kb-0920.wav",
              "librivox/sense_and_sensibility_01_austen_64kb-0930.wav", "cards/001.wav",
              "cards/002.wav", "cards/003.wav", "cards/004.wav", "cards/005.wav"}) {
            files.push_back((data / name).string());
        }
    }
    const auto model = SpeechModelCatalog().model(Locale("en-US"));
    if (!model) {
        std::fprintf(stderr, "no en-US PocketSphinx model on this computer\n");
        return 1;
    }
    const std::string floor = (self.parent_path() / "transcription_floor").string();

    std::printf("%s, %zu files in turn, %d run(s) per side, medians in MiB\n",
                asLive ? "transcribeAsLive" : "transcribe", files.size(), runs);
    std::printf("%6s | %8s %8s %8s | %8s %8s %8s | %11s\n", "files", "peak", "final", "freed",
                "floor pk", "floor fn", "floor fr", "final ratio");
    for (const int count : counts) {
        std::vector<Sample> shell, bare;
        for (int run = 0; run < runs; ++run) {
            std::vector<std::string> shellArgs{self.string(), "--shell"};
            if (asLive) shellArgs.push_back("--as-live");
            shellArgs.push_back(std::to_string(count));
            std::vector<std::string> floorArgs{floor, model->acousticModel.string(),
                                               model->languageModel.string(),
                                               model->dictionary.string(), std::to_string(count)};
            for (const auto& file : files) {
                shellArgs.push_back(file);
                floorArgs.push_back(file);
            }
            if (auto s = measure(shellArgs)) shell.push_back(*s);
            if (auto b = measure(floorArgs)) bare.push_back(*b);
        }
        if (shell.empty() || bare.empty()) return 1;
        const Sample s = medianOf(shell);
        const Sample b = medianOf(bare);
        std::printf("%6d | %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f | %10.2fx\n", count, s.peak,
                    s.final, s.freed, b.peak, b.final, b.freed, s.final / b.final);
        std::fflush(stdout);
    }
    return 0;
}

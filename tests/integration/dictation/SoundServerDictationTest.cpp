// Dictation end to end through a real sound server: PulseAudio with a virtual
// microphone that plays a human recording, heard by the engine through the capture
// the shell uses (the default input, `autoaudiosrc`, which picks PulseAudio).
#include <signal.h>
#include <sys/wait.h>

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/dictation/AnalyzerDictationEngine.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/GstAudioCapture.h"
#include "integration/dictation/EngineTestSupport.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A PulseAudio server of the test's own, whose default source is a pipe the test
// writes a recording into, in real time and over and over.
class SoundServer {
public:
    // Why the server cannot run here; empty when it runs.
    std::string start() {
        // Anything that prevents a start is returned as text, which the test turns into a skip.
        // The program and the GStreamer plugin are looked up before a process is spawned.
        gchar* program = g_find_program_in_path("pulseaudio");
        if (program == nullptr) return "pulseaudio is not installed (scripts/setup.sh installs it)";
        g_free(program);
        // The element factory lookup needs an initialized GStreamer.
        if (!gst_is_initialized()) gst_init(nullptr, nullptr);
        GstElementFactory* pulse = gst_element_factory_find("pulsesrc");
        if (pulse == nullptr) return "GStreamer's pulsesrc (gstreamer1.0-pulseaudio) is missing";
        gst_object_unref(pulse);

        test::writeFile(
            folder_ / "default.pa",
            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket().string() +
                "\nload-module module-pipe-source source_name=microphone file=" + fifo().string() +
                " format=s16le rate=16000 channels=1\nset-default-source microphone\n");
        const std::string home = folder_.path().string();
        const std::string script = (folder_ / "default.pa").string();
        // The -n option keeps the system's default script from loading, and -F loads the one just
        // written. The strings stay alive in this vector because args holds bare pointers into
        // them.
        std::vector<std::string> argv{"pulseaudio",
                                      "-n",
                                      "-F",
                                      script,
                                      "--daemonize=no",
                                      "--exit-idle-time=-1",
                                      "--use-pid-file=no",
                                      "--disable-shm=yes",
                                      "--log-target=stderr"};
        std::vector<gchar*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Works on a copy of the environment, so the test process keeps its own values while the
        // server puts its home and runtime files into the temporary folder.
        gchar** env = g_get_environ();
        env = g_environ_setenv(env, "HOME", home.c_str(), TRUE);
        env = g_environ_setenv(env, "XDG_RUNTIME_DIR", home.c_str(), TRUE);
        env = g_environ_setenv(env, "PULSE_RUNTIME_PATH", home.c_str(), TRUE);
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would detach the child and the destructor could
        // not wait for it.
        const bool spawned = g_spawn_async(
            nullptr, args.data(), env,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                     G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid_, &error);
        g_strfreev(env);
        if (!spawned) {
            std::string why = error->message;
            g_error_free(error);
            return "pulseaudio does not start: " + why;
        }
        // Both paths must exist before the feeder starts: opening the pipe's path for writing too
        // early would create a plain file there. On a timeout pid_ is already set, so the
        // destructor still stops the server.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!std::filesystem::exists(socket()) || !std::filesystem::exists(fifo())) {
            if (std::chrono::steady_clock::now() > deadline) return "pulseaudio did not come up";
            std::this_thread::sleep_for(20ms);
        }
        feeder_ = std::thread([this] { feed(); });
        return "";
    }

    ~SoundServer() {
        // Cleared first, so the feeder leaves its loop at the next check.
        playing_ = false;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // waitpid returns 0 while the server is still running. After 200 tries 10 ms apart,
            // about two seconds, it is killed and reaped with a blocking wait.
            for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(10ms);
                if (i == 199) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                }
            }
            g_spawn_close_pid(pid_);
        }
        // Destroying a joinable thread would terminate the process. If start returned early there
        // is no thread to join.
        if (feeder_.joinable()) feeder_.join();
    }

    std::string address() const { return "unix:" + socket().string(); }

private:
    std::filesystem::path socket() const { return folder_ / "native"; }
    std::filesystem::path fifo() const { return folder_ / "microphone.fifo"; }

    // "go forward ten meters", then a second of silence, 100 ms at a time.
    void feed() {
        std::ifstream in(test::kGoForward, std::ios::binary);
        std::vector<char> sound((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        sound.resize(sound.size() + 32000, 0);
        std::ofstream out(fifo(), std::ios::binary);
        // At 16000 samples a second of 2 bytes each, 3200 bytes last 100 ms.
        constexpr std::size_t chunk = 3200;
        auto next = std::chrono::steady_clock::now();
        // The position wraps without dropping bytes. With 70000 bytes, the chunk at 67200 takes
        // the last 2800 and the first 400, and the next one starts at 400. A failed write ends the
        // loop as well.
        for (std::size_t at = 0; playing_ && out; at = (at + chunk) % sound.size()) {
            for (std::size_t i = 0; i < chunk; ++i) out.put(sound[(at + i) % sound.size()]);
            out.flush();
            // Steps from the previous due time, not from now, so the time spent writing does not
            // add up to a drift.
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
    }

    test::TempDir folder_{"halcyra-pulse-"};
    GPid pid_ = 0;
    // Written by the destructor's thread and read by the feeder, hence atomic.
    std::atomic<bool> playing_{true};
    std::thread feeder_;
};

// Gives true at the first transcript that has the words, and false if the updates end before that.
// The caller keeps the updates alive, as they are taken by reference.
asio::awaitable<bool> heardWords(DictationEngine::Updates& updates) {
    for (;;) {
        auto next = updates.next(asio::use_awaitable);
        std::optional<DictationUpdate> update = co_await std::move(next);
        if (!update) co_return false;
        const auto* transcript = std::get_if<DictationUpdate::Transcript>(&update->value);
        if (transcript && test::hasWords(transcript->text, {"go", "forward", "ten"}))
            co_return true;
    }
}

asio::awaitable<std::string> dictate(std::shared_ptr<DictationEngine> engine) {
    auto prepare = engine->prepare({});
    co_await std::move(prepare);
    auto start = engine->start();
    DictationEngine::Updates updates = co_await std::move(start);
    // The recording repeats without end, so the session is finished by hand, once the words are
    // heard or after 60 seconds. Whichever side completes first cancels the other. The result is
    // dropped, because the test judges the final text.
    co_await (heardWords(updates) || sleepFor(60s));
    auto finish = engine->finish();
    co_return co_await std::move(finish);
}

TEST(SoundServerDictation, HearsARecordingPlayedIntoTheDefaultMicrophone) {
    SoundServer server;
    const std::string absent = server.start();
    // The skip returns from the test, and the server's destructor still cleans up whatever was
    // started.
    if (!absent.empty()) GTEST_SKIP() << "no sound server to test with: " << absent;
    // Copied into a string at once, since the pointer may not survive the g_setenv below. The
    // optional keeps an unset variable apart from an empty one.
    const char* before = g_getenv("PULSE_SERVER");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    // Set before the engine starts capturing, so that the PulseAudio client connects to this
    // server and not to the user's.
    g_setenv("PULSE_SERVER", server.address().c_str(), TRUE);

    test::TempDir data;
    auto engine = AnalyzerDictationEngine::make(
        {DictationEngineKind::speechTranscriber, Locale("en-US")},
        std::make_unique<GstAudioCapture>(), {data / "speech-models", SpeechModelCatalog()});
    const std::string text = test::runToEnd(dictate(engine));
    EXPECT_TRUE(test::hasWords(text, {"go", "forward", "ten"})) << text;
    EXPECT_EQ(test::decodersInUse(), 0);

    // The environment belongs to the whole process, so later tests would otherwise look for a
    // server that is gone.
    if (saved) {
        g_setenv("PULSE_SERVER", saved->c_str(), TRUE);
    } else {
        g_unsetenv("PULSE_SERVER");
    }
}

}  // namespace
}  // namespace halcyra

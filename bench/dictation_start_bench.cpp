// How long a dictation session takes to start, and how long the main loop stands
// still meanwhile, for a first and a second session in one process: what a person
// waits for after pressing the mic, and whether the window freezes while they do.
//
// Each session makes the analyzer engine the shell makes, on a GLib main loop of
// this program's own, with the microphone the shell uses (the default input) unless
// a GStreamer source is given:
//
//   dictation_start_bench [SOURCE] [SESSIONS]
//
// A session runs prepare and start ("listening"), then reads updates until the first
// transcript (the model is loaded and decoding) or 15 s, then finishes. Reported per
// session, in ms: start -> listening, start -> first transcript, and the longest time
// the main loop went without running its 5 ms timer during start -> listening.
#include <glib.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "BenchSupport.h"
#include "core/dictation/AnalyzerDictationEngine.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/platform/MainThread.h"

using namespace halcyra;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

struct Stalls {
    Clock::time_point last = Clock::now();
    Clock::duration longest{0};
    bool watching = false;
};

gboolean tick(gpointer data) {
    auto* stalls = static_cast<Stalls*>(data);
    const auto now = Clock::now();
    if (stalls->watching) stalls->longest = std::max(stalls->longest, now - stalls->last);
    stalls->last = now;
    return G_SOURCE_CONTINUE;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

asio::awaitable<bool> firstTranscript(DictationEngine::Updates& updates) {
    for (;;) {
        auto next = updates.next(asio::use_awaitable);
        std::optional<DictationUpdate> update = co_await std::move(next);
        if (!update) co_return false;
        if (std::holds_alternative<DictationUpdate::Transcript>(update->value)) co_return true;
    }
}

asio::awaitable<void> session(int number, std::string source, OnDeviceTranscriber::Models models,
                              Stalls& stalls) {
    auto engine =
        AnalyzerDictationEngine::make({DictationEngineKind::speechTranscriber, Locale("en-US")},
                                      std::make_unique<GstAudioCapture>(source), models);
    const auto started = Clock::now();
    stalls.longest = Clock::duration::zero();
    stalls.last = started;
    stalls.watching = true;
    std::optional<DictationEngine::Updates> updates;
    try {
        auto prepare = engine->prepare({});
        co_await std::move(prepare);
        auto start = engine->start();
        updates.emplace(co_await std::move(start));
    } catch (const std::exception& error) {
        stalls.watching = false;
        std::printf("session %d: did not start: %s (%.0f ms, longest stall %.0f ms)\n", number,
                    error.what(), ms(Clock::now() - started), ms(stalls.longest));
        co_return;
    }
    const auto listening = Clock::now();
    stalls.watching = false;
    const auto stalled = std::max(stalls.longest, listening - stalls.last);
    auto heard = co_await (firstTranscript(*updates) || sleepFor(std::chrono::seconds(15)));
    const auto transcript = Clock::now();
    auto finish = engine->finish();
    co_await std::move(finish);
    std::printf(
        "session %d: start->listening %.0f ms, start->first transcript %s%.0f ms, "
        "longest main-loop stall while starting %.0f ms\n",
        number, ms(listening - started), heard.index() == 0 ? "" : "(none) ",
        ms(transcript - started), ms(stalled));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string source = argc > 1 ? argv[1] : std::string(GstAudioCapture::microphone);
    const int sessions = argc > 2 ? std::atoi(argv[2]) : 2;
    bench::ScratchFolder data("halcyra-dictation-bench");
    const OnDeviceTranscriber::Models models{data.path() / "speech-models", SpeechModelCatalog()};
    MainThread& main = processMainThread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    Stalls stalls;
    g_timeout_add(5, tick, &stalls);
    auto all = [&]() -> asio::awaitable<void> {
        // The model is copied into the data folder once, before any measured session,
        // as it is on every launch after the first.
        auto transcriber = OnDeviceTranscriber::make(
            {DictationEngineKind::speechTranscriber, Locale("en-US")}, models);
        auto install = transcriber->installAssets({});
        co_await std::move(install);
        for (int i = 1; i <= sessions; ++i) co_await session(i, source, models, stalls);
    };
    asio::co_spawn(main.executor(), all(), [loop](std::exception_ptr error) {
        if (error) std::printf("failed\n");
        g_main_loop_quit(loop);
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

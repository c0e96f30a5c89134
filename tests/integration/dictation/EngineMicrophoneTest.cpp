// Both engine families with microphones that fail, go away or hang, and with the
// model that lingers between sessions.
#include <malloc.h>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/dictation/AnalyzerDictationEngine.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/OnDeviceTranscriber.h"
#include "core/dictation/PocketSphinxDecoder.h"
#include "core/dictation/RecognizerDictationEngine.h"
#include "core/dictation/SpeechDecoders.h"
#include "integration/dictation/EngineTestSupport.h"
#include "support/StalledSource.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

const Locale kEnglish("en-US");
const DictationEngineKind kKinds[] = {DictationEngineKind::speechTranscriber,
                                      DictationEngineKind::speechRecognizer};

std::shared_ptr<DictationEngine> engineOf(DictationEngineKind kind,
                                          std::unique_ptr<AudioCapture> capture,
                                          const test::TempDir& data,
                                          std::shared_ptr<SpeechDecoders> decoders = nullptr) {
    if (kind == DictationEngineKind::speechRecognizer) {
        return std::make_shared<RecognizerDictationEngine>(
            DictationEnginePlan{kind, kEnglish}, std::move(capture), SpeechModelCatalog(),
            decoders ? decoders : SpeechDecoders::shared());
    }
    return AnalyzerDictationEngine::make(
        {kind, kEnglish}, std::move(capture),
        {data / "speech-models", SpeechModelCatalog(), std::move(decoders)});
}

// The `ended` update the engine's updates bring, if any comes within a minute.
asio::awaitable<std::optional<DictationUpdate::Ended>> endedBy(DictationEngine::Updates updates) {
    for (;;) {
        auto next = updates.next(asio::use_awaitable);
        std::optional<DictationUpdate> update = co_await std::move(next);
        if (!update) co_return std::nullopt;
        if (auto* ended = std::get_if<DictationUpdate::Ended>(&update->value)) co_return *ended;
    }
}

asio::awaitable<std::optional<DictationUpdate::Ended>> listenUntilEnded(
    std::shared_ptr<DictationEngine> engine) {
    auto prepare = engine->prepare({});
    co_await std::move(prepare);
    auto start = engine->start();
    DictationEngine::Updates updates = co_await std::move(start);
    auto race = co_await (endedBy(std::move(updates)) || sleepFor(60s));
    auto cancel = engine->cancel();
    co_await std::move(cancel);
    if (race.index() == 0) co_return std::get<0>(race);
    co_return std::nullopt;
}

// A microphone that fails, or goes away, while it is listened to ends the session
// with its failure: the bridge hears `ended` and tells the page.
TEST(EngineMicrophone, AMicrophoneThatFailsOrGoesAwayEndsTheUpdatesWithItsFailure) {
    struct Case {
        const char* name;
        std::string source;
        std::string message;
    } cases[] = {
        {"fails",
         "audiotestsrc is-live=true samplesperbuffer=1024 ! identity error-after=20"
         " ! audio/x-raw,rate=48000,channels=1",
         "Dictation stopped: the microphone stopped (Failed after iterations as requested.)."},
        {"goesAway",
         "audiotestsrc is-live=true num-buffers=20 samplesperbuffer=1024"
         " ! audio/x-raw,rate=48000,channels=1",
         "Dictation stopped: the microphone stopped (The audio source went away.)."},
    };
    test::TempDir data;
    for (const auto kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(rawValue(kind)) + " " + c.name);
            auto engine = engineOf(kind, std::make_unique<GstAudioCapture>(c.source), data);
            const auto ended = test::runToEnd(listenUntilEnded(engine));
            ASSERT_TRUE(ended.has_value()) << "the updates never said the microphone was lost";
            ASSERT_TRUE(ended->failure.has_value());
            EXPECT_EQ(ended->failure->code, DictationFailure::Code::engineFailed);
            EXPECT_EQ(ended->failure->message, c.message);
            EXPECT_EQ(test::decodersInUse(), 0);
        }
    }
}

// The longest the executor went without running a job while `work` ran.
template <typename T>
asio::awaitable<std::chrono::steady_clock::duration> longestStall(asio::awaitable<T> work) {
    auto longest = std::make_shared<std::chrono::steady_clock::duration>(0);
    auto ticking = [longest]() -> asio::awaitable<void> {
        auto last = std::chrono::steady_clock::now();
        for (;;) {
            co_await sleepFor(10ms);
            const auto now = std::chrono::steady_clock::now();
            *longest = std::max(*longest, now - last);
            last = now;
        }
    };
    try {
        co_await (std::move(work) || ticking());
    } catch (...) {
    }
    co_return *longest;
}

// A microphone whose opening hangs is no microphone, found out within the open limit,
// and the engine's thread (the main thread in the shell) goes on running meanwhile.
TEST(EngineMicrophone, AMicrophoneThatHangsIsNoMicrophoneAndBlocksNobody) {
    test::TempDir data;
    for (const auto kind : kKinds) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        test::StalledSource stalled;
        // Against an engine that waits for the opening on its own thread: it then
        // fails, not hangs.
        stalled.releaseAfter(30s);
        auto engine =
            engineOf(kind, std::make_unique<GstAudioCapture>(stalled.source(), 1000ms), data);
        auto failure = std::make_shared<std::optional<DictationFailure>>();
        auto preparing =
            [](std::shared_ptr<DictationEngine> e,
               std::shared_ptr<std::optional<DictationFailure>> f) -> asio::awaitable<void> {
            try {
                auto prepare = e->prepare({});
                co_await std::move(prepare);
            } catch (const DictationFailure& thrown) {
                *f = thrown;
            }
        };
        const auto stall = test::runToEnd(longestStall(preparing(engine, failure)));
        ASSERT_TRUE(failure->has_value());
        EXPECT_EQ(**failure, DictationFailure::noMicrophone());
        EXPECT_LT(stall, 5s);
        test::runToEnd(engine->cancel());
        EXPECT_EQ(test::decodersInUse(), 0);
    }
}

// What malloc holds for the program, mapped blocks included.
std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

asio::awaitable<void> silentSession(std::shared_ptr<DictationEngine> engine) {
    auto prepare = engine->prepare({});
    co_await std::move(prepare);
    auto start = engine->start();
    DictationEngine::Updates updates = co_await std::move(start);
    // The analyzer loads its model once listening; the session lasts until it has.
    co_await sleepFor(300ms);
    auto finish = engine->finish();
    co_await std::move(finish);
}

// A session's model lingers: the next session takes it up instead of loading it
// again. After the linger it is freed, and the memory it took goes back.
TEST(EngineMicrophone, TheModelLingersForTheNextSessionThenItsMemoryGoesBack) {
    const std::string silence = "audiotestsrc wave=silence is-live=true";
    test::TempDir data;
    for (const auto kind : kKinds) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        auto kept = std::make_shared<SpeechDecoders>(1h);
        for (int session = 1; session <= 2; ++session) {
            SCOPED_TRACE(session);
            test::runToEnd(silentSession(
                engineOf(kind, std::make_unique<GstAudioCapture>(silence), data, kept)));
            EXPECT_EQ(kept->loads(), 1);
            EXPECT_EQ(kept->lent(), 0);
            EXPECT_TRUE(kept->lingering());
        }
    }

    // Memory is measured once everything but the model has been set up by a session.
    auto none = std::make_shared<SpeechDecoders>(0s);
    test::runToEnd(silentSession(engineOf(DictationEngineKind::speechRecognizer,
                                          std::make_unique<GstAudioCapture>(silence), data, none)));
    malloc_trim(0);
    const std::size_t before = heapInUse();
    auto brief = std::make_shared<SpeechDecoders>(200ms);
    test::runToEnd(
        silentSession(engineOf(DictationEngineKind::speechRecognizer,
                               std::make_unique<GstAudioCapture>(silence), data, brief)));
    const std::size_t lingering = heapInUse();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (brief->lingering() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(brief->lingering());
    const std::size_t after = heapInUse();
    constexpr std::size_t MiB = 1024 * 1024;
    // The model takes tens of MiB; what is left beside it is small change.
    EXPECT_GT(lingering, before + 10 * MiB) << "the model should still be held";
    EXPECT_LT(after, before + 2 * MiB)
        << "before " << before / MiB << " MiB, lingering " << lingering / MiB << " MiB, after "
        << after / MiB << " MiB";
}

// Every call into a decoder (loading, decoding, ending, freeing) runs on the decoders'
// own thread, for both engine families and both ways of transcribing a file, so that
// a decoder's memory stays in one malloc arena instead of spreading over the pool's.
TEST(EngineMicrophone, EveryDecoderCallRunsOnTheDecodersOwnThread) {
    const DictationEnginePlan speech{DictationEngineKind::speechTranscriber, kEnglish};
    test::TempDir data;
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<SpeechDecoders>)> run;
    } cases[] = {
        {"analyzer session",
         [&](std::shared_ptr<SpeechDecoders> decoders) {
             test::runToEnd(silentSession(
                 engineOf(DictationEngineKind::speechTranscriber,
                          std::make_unique<GstAudioCapture>(test::pacedSource(test::kGoForward)),
                          data, std::move(decoders))));
         }},
        {"recognizer session",
         [&](std::shared_ptr<SpeechDecoders> decoders) {
             test::runToEnd(silentSession(
                 engineOf(DictationEngineKind::speechRecognizer,
                          std::make_unique<GstAudioCapture>(test::pacedSource(test::kGoForward)),
                          data, std::move(decoders))));
         }},
        {"file transcription",
         [&](std::shared_ptr<SpeechDecoders> decoders) {
             test::runToEnd(OnDeviceTranscriber::transcribe(
                 test::kCards, speech,
                 {data / "speech-models", SpeechModelCatalog(), std::move(decoders)}));
         }},
        {"file transcription as live",
         [&](std::shared_ptr<SpeechDecoders> decoders) {
             test::runToEnd(OnDeviceTranscriber::transcribeAsLive(
                 test::kCards, speech,
                 {data / "speech-models", SpeechModelCatalog(), std::move(decoders)}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int strayBefore = PocketSphinxDecoder::strayCalls();
        // Freed as soon as it is given back, so that freeing is among the calls.
        auto decoders = std::make_shared<SpeechDecoders>(0s);
        c.run(decoders);
        EXPECT_GE(decoders->loads(), 1);
        EXPECT_FALSE(decoders->lingering());
        EXPECT_EQ(PocketSphinxDecoder::strayCalls(), strayBefore);
    }
}

}  // namespace
}  // namespace halcyra

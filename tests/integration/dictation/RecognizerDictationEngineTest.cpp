/*
 * Drives RecognizerDictationEngine through whole sessions on recorded or silent sources, then
 * through cancelling and failed preparation. The dictate coroutine runs prepare, start and finish
 * in that order and returns the final text together with the updates seen on the way. Most engine
 * tests end by checking that no decoder is still in use. The last test needs no engine: it calls
 * the signal handler directly and reads back what it put on the stream.
 */
#include "core/dictation/RecognizerDictationEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationLocale.h"
#include "core/dictation/GstAudioCapture.h"
#include "integration/dictation/EngineTestSupport.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

using test::hasWords;

const DictationEnginePlan kEnglish{DictationEngineKind::speechRecognizer, Locale("en-US")};

// The source is a GStreamer pipeline description, not a file path. Plan and catalog default to a
// working English setup, so a test names just the part it wants to break.
std::shared_ptr<RecognizerDictationEngine> engineHearing(
    std::string source, DictationEnginePlan plan = kEnglish,
    SpeechModelCatalog catalog = SpeechModelCatalog()) {
    return std::make_shared<RecognizerDictationEngine>(
        std::move(plan), std::make_unique<GstAudioCapture>(std::move(source)), std::move(catalog));
}

struct Session {
    std::string text;
    std::vector<DictationUpdate> updates;
};

// Prepares, starts and finishes `engine`, once the words in `awaited` are shown (at
// once without any).
asio::awaitable<Session> dictate(std::shared_ptr<RecognizerDictationEngine> engine,
                                 std::vector<std::string> awaited = {}) {
    auto prepare = engine->prepare({});
    co_await std::move(prepare);
    auto start = engine->start();
    DictationEngine::Updates updates = co_await std::move(start);
    const auto executor = co_await asio::this_coro::executor;
    // Watching begins before finish is called, so updates that arrive during the session are
    // collected while it still runs.
    auto watched = test::WatchedUpdates::watch(executor, std::move(updates));
    // Without this wait, finish could be called before the recording's words had been recognized.
    if (!awaited.empty()) {
        auto shown = watched->untilShown(std::move(awaited));
        co_await std::move(shown);
    }
    auto finish = engine->finish();
    std::string text = co_await std::move(finish);
    // Read after finish has returned, so the session also holds the updates sent while finishing.
    auto rest = watched->all();
    std::vector<DictationUpdate> all = co_await std::move(rest);
    co_return Session{std::move(text), std::move(all)};
}

TEST(RecognizerDictationEngine, HearsARecordingAndFinishesWithItsWords) {
    auto engine = engineHearing(test::rawSource(test::kGoForward));
    Session session = test::runToEnd(dictate(engine, test::kGoForwardWords));

    EXPECT_TRUE(hasWords(session.text, test::kGoForwardWords)) << session.text;
    const auto transcripts = test::updatesOf<DictationUpdate::Transcript>(session.updates);
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // transcribed.
    ASSERT_FALSE(transcripts.empty());
    EXPECT_EQ(transcripts.back().text, session.text);
    EXPECT_FALSE(test::updatesOf<DictationUpdate::Level>(session.updates).empty());
    // A finish that was asked for must not also be announced as an Ended update.
    EXPECT_TRUE(test::updatesOf<DictationUpdate::Ended>(session.updates).empty());
    EXPECT_TRUE(test::updatesOf<DictationUpdate::Note>(session.updates).empty());
    EXPECT_EQ(test::decodersInUse(), 0);
}

TEST(RecognizerDictationEngine, FinishingBeforeAnyoneSpokeGivesNoText) {
    // This source has no end of its own, so it is finish that ends the session. With no awaited
    // words, dictate calls it right after start.
    auto engine = engineHearing("audiotestsrc wave=silence is-live=true");
    Session session = test::runToEnd(dictate(engine));
    EXPECT_EQ(session.text, "");
    EXPECT_TRUE(test::updatesOf<DictationUpdate::Transcript>(session.updates).empty());
    EXPECT_EQ(test::decodersInUse(), 0);
}

TEST(RecognizerDictationEngine, CancelEndsTheUpdatesAndFreesTheModel) {
    auto engine = engineHearing(test::pacedSource(test::kGoForward));
    test::expectCancelEndsQuietly(engine);
}

TEST(RecognizerDictationEngine, CancelBeforeStartIsHarmless) {
    auto engine = engineHearing(test::rawSource(test::kGoForward));
    // Neither prepare nor start has run, so cancel meets an engine that holds no session yet.
    test::runToEnd(engine->cancel());
    EXPECT_EQ(test::decodersInUse(), 0);
}

TEST(RecognizerDictationEngine, PrepareRefusesWhatItCannotServe) {
    // Both folders are declared before the cases, so they outlive the engines that refer to them.
    test::TempDir noModels;
    test::TempDir notSound;
    test::writeFile(notSound / "notes.txt", "Words on a page, not sound.\n");
    const auto french = Locale("fr-FR");
    // The expected failure carries the language's name as written in the current locale. It is
    // computed here because a fixed string would fail on machines set to another language.
    struct Case {
        const char* name;
        std::shared_ptr<RecognizerDictationEngine> engine;
        DictationFailure failure;
    } cases[] = {
        {"languageWithoutModel",
         engineHearing(test::rawSource(test::kGoForward),
                       {DictationEngineKind::speechRecognizer, french}),
         DictationFailure::localeUnsupported(DictationLocale::name(french, Locale::current()))},
        {"modelMissing",
         engineHearing(test::rawSource(test::kGoForward), kEnglish,
                       SpeechModelCatalog({noModels.path()})),
         DictationFailure::localeUnsupported(
             DictationLocale::name(kEnglish.locale, Locale::current()))},
        {"noMicrophone", engineHearing(GstAudioCapture::fileSource(notSound / "notes.txt")),
         DictationFailure::noMicrophone()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            test::runToEnd(test::prepareOnly(c.engine));
            ADD_FAILURE() << "prepared";
        } catch (const DictationFailure& failure) {
            EXPECT_EQ(failure, c.failure);
        }
        // Cancel has to complete after a failed prepare too, and it runs before the decoders are
        // counted.
        test::runToEnd(c.engine->cancel());
    }
    EXPECT_EQ(test::decodersInUse(), 0);
}

TEST(RecognizerSignal, TheHandlerReportsResultsAndEnds) {
    using Hypothesis = PocketSphinxDecoder::Hypothesis;
    using Text = RecognizerSignal::Text;
    using Ended = RecognizerSignal::Ended;
    // The 7 is the number given to the handler, and it must come back in each signal. A partial
    // result gives one Text, while a final one gives Text and then an Ended without error. In
    // finalAndError the error adds a second Ended after that, so three signals are expected in
    // this order.
    struct Case {
        const char* name;
        std::optional<Hypothesis> result;
        std::optional<std::string> error;
        std::vector<RecognizerSignal> expected;
    } cases[] = {
        {"partial", Hypothesis{"go for", false}, std::nullopt, {{Text{"go for", false, 7}}}},
        {"final",
         Hypothesis{"go forward", true},
         std::nullopt,
         {{Text{"go forward", true, 7}}, {Ended{std::nullopt, 7}}}},
        {"error", std::nullopt, "speech decoding failed", {{Ended{"speech decoding failed", 7}}}},
        {"finalAndError",
         Hypothesis{"go", true},
         "speech decoding failed",
         {{Text{"go", true, 7}}, {Ended{std::nullopt, 7}}, {Ended{"speech decoding failed", 7}}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [signals, signal] = RecognizerSignal::Stream::make();
        RecognizerSignal::handler(signal, 7)(c.result, c.error);
        // Closes the stream so that readAll comes to an end. The signals were sent before anyone
        // read, so the stream has to have kept them.
        signal.finish();
        EXPECT_EQ(test::runToEnd(test::readAll(std::move(signals))), c.expected);
    }
}

}  // namespace
}  // namespace halcyra

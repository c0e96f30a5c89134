/*
 * Runs the engine for both transcriber kinds on real GStreamer pipelines, with a speech model that
 * is installed into a temporary folder. engineHearing() builds an engine around a source, and
 * dictate() takes it through prepare, start and finish in that order and gathers progress, text
 * and updates into a Session for the tests to compare. The tests use their own temporary folders,
 * so an installed model does not carry over from one test to another. The count of lent decoders
 * is shared by the whole process, so a test that checks it expects zero once its engines have
 * finished or been cancelled.
 */
#include "core/dictation/AnalyzerDictationEngine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationLocale.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/PocketSphinxDecoder.h"
#include "integration/dictation/EngineTestSupport.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::hasWords;

const Locale kEnglish("en-US");

// The folder is not created here: preparing an engine does that. Engines given the same `data`
// therefore find the copy that an earlier one installed.
OnDeviceTranscriber::Models modelsIn(const test::TempDir& data) {
    return {data / "speech-models", SpeechModelCatalog()};
}

// Null for a kind that make() does not serve, such as speechRecognizer, so dictate() must be
// handed a transcriber's engine. `source` is the text of a GStreamer pipeline.
std::shared_ptr<AnalyzerDictationEngine> engineHearing(
    std::string source, OnDeviceTranscriber::Models models,
    DictationEngineKind kind = DictationEngineKind::speechTranscriber) {
    return AnalyzerDictationEngine::make(
        {kind, kEnglish}, std::make_unique<GstAudioCapture>(std::move(source)), std::move(models));
}

struct Session {
    // In the order reported. nullopt is a report without a fraction, and the list stays empty when
    // there was nothing to install.
    std::vector<std::optional<double>> progress;
    std::string text;
    // Everything from the start until the stream ended, including what came after finish() was
    // called.
    std::vector<DictationUpdate> updates;
};

// Prepares, starts and finishes `engine`, once the words in `awaited` are shown (at
// once without any).
asio::awaitable<Session> dictate(std::shared_ptr<AnalyzerDictationEngine> engine,
                                 std::vector<std::string> awaited = {}) {
    // Shared with the callback, so that the vector stays valid if the engine keeps the callback
    // longer than this coroutine's frame lasts.
    auto progress = std::make_shared<std::vector<std::optional<double>>>();
    auto prepare = engine->prepare([progress](std::optional<double> f) { progress->push_back(f); });
    co_await std::move(prepare);
    auto start = engine->start();
    DictationEngine::Updates updates = co_await std::move(start);
    const auto executor = co_await asio::this_coro::executor;
    // Reading begins before anything is waited for, so untilShown() can be woken by a transcript
    // as it arrives.
    auto watched = test::WatchedUpdates::watch(executor, std::move(updates));
    if (!awaited.empty()) {
        auto shown = watched->untilShown(std::move(awaited));
        co_await std::move(shown);
    }
    auto finish = engine->finish();
    std::string text = co_await std::move(finish);
    // Must follow finish(): all() returns only when the stream has ended, and a source such as
    // endless live silence does not end it by itself.
    auto rest = watched->all();
    std::vector<DictationUpdate> all = co_await std::move(rest);
    co_return Session{*progress, std::move(text), std::move(all)};
}

// Directory order is unspecified, so comparing the result as a whole is dependable only for a
// folder with at most one entry. A missing folder throws.
std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

TEST(AnalyzerDictationEngine, EachTranscriberHearsARecording) {
    for (auto kind :
         {DictationEngineKind::speechTranscriber, DictationEngineKind::dictationTranscriber}) {
        SCOPED_TRACE(std::string(rawValue(kind)));
        test::TempDir data;
        Session session = test::runToEnd(
            dictate(engineHearing(test::rawSource(test::kGoForward), modelsIn(data), kind),
                    test::kGoForwardWords));

        EXPECT_TRUE(hasWords(session.text, test::kGoForwardWords)) << session.text;
        const auto transcripts = test::updatesOf<DictationUpdate::Transcript>(session.updates);
        ASSERT_FALSE(transcripts.empty());
        // The text that finish() returns and the last transcript shown must agree, or the person
        // would get other words than those on the screen.
        EXPECT_EQ(transcripts.back().text, session.text);
        EXPECT_FALSE(test::updatesOf<DictationUpdate::Level>(session.updates).empty());
        // finish() is a normal end, so the stream closes without an Ended update, the one that
        // carries a failure when the microphone is lost.
        EXPECT_TRUE(test::updatesOf<DictationUpdate::Ended>(session.updates).empty());
        EXPECT_EQ(test::decodersInUse(), 0);
    }
}

TEST(AnalyzerDictationEngine, InstallsTheModelOnceWithProgress) {
    test::TempDir data;
    Session first = test::runToEnd(
        dictate(engineHearing("audiotestsrc wave=silence is-live=true", modelsIn(data))));

    // One report without a fraction comes first and at least one with a fraction must follow, or
    // the loop below would check nothing.
    ASSERT_GE(first.progress.size(), 2u);
    EXPECT_EQ(first.progress.front(), std::nullopt);
    for (std::size_t i = 1; i < first.progress.size(); ++i) {
        ASSERT_TRUE(first.progress[i].has_value());
        EXPECT_GE(*first.progress[i], 0.0);
        EXPECT_LE(*first.progress[i], 1.0);
    }
    // Only the finished copy is left: no half-copied folder beside it.
    EXPECT_EQ(entriesOf(data / "speech-models"), std::vector<fs::path>{"en-us"});
    // Compares contents as well as names, so a copy that has the right folders but a truncated
    // file fails.
    EXPECT_EQ(test::readFile(data / "speech-models/en-us/en-us/feat.params"),
              test::readFile("/usr/share/pocketsphinx/model/en-us/en-us/feat.params"));
    EXPECT_EQ(first.text, "");

    // A new engine on the same folder: it finds the finished copy and has no progress to report.
    Session second = test::runToEnd(
        dictate(engineHearing("audiotestsrc wave=silence is-live=true", modelsIn(data))));
    EXPECT_TRUE(second.progress.empty());
}

TEST(AnalyzerDictationEngine, PrepareRefusesWhatItCannotServe) {
    test::TempDir data;
    test::TempDir noModels;
    // A regular file used as a parent folder, so creating the models folder beneath it has to
    // fail.
    test::writeFile(data / "occupied", "a file where the models folder would go\n");
    test::writeFile(data / "notes.txt", "Words on a page, not sound.\n");
    // The expected messages hold the language's name as the current locale writes it, so it is
    // computed instead of spelled out.
    const std::string english = DictationLocale::name(kEnglish, Locale::current());
    struct Case {
        const char* name;
        std::shared_ptr<AnalyzerDictationEngine> engine;
        DictationFailure::Code code;
        std::string message;
    } cases[] = {
        {"noSystemModel",
         engineHearing(test::rawSource(test::kGoForward),
                       {data / "speech-models", SpeechModelCatalog({noModels.path()})}),
         DictationFailure::Code::modelUnavailable,
         DictationFailure::modelUnavailable(english, "there's no model for it on this computer.")
             .message},
        {"copyFails",
         engineHearing(test::rawSource(test::kGoForward),
                       {data / "occupied" / "speech-models", SpeechModelCatalog()}),
         DictationFailure::Code::modelUnavailable,
         DictationFailure::modelUnavailable(english, "not a directory.").message},
        {"noMicrophone",
         engineHearing(GstAudioCapture::fileSource(data / "notes.txt"), modelsIn(data)),
         DictationFailure::Code::noMicrophone, DictationFailure::noMicrophone().message},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            test::runToEnd(test::prepareOnly(c.engine));
            ADD_FAILURE() << "prepared";
        } catch (const DictationFailure& failure) {
            EXPECT_EQ(failure.code, c.code);
            EXPECT_EQ(failure.message, c.message);
        }
        // cancel() must also be accepted after a prepare() that threw.
        test::runToEnd(c.engine->cancel());
    }
    EXPECT_EQ(test::decodersInUse(), 0);
}

TEST(AnalyzerDictationEngine, CancelEndsTheUpdatesAndFreesTheModel) {
    test::TempDir data;
    // Paced in real time, the recording's 44580 samples at 16 kHz last about 2.8 seconds, so the
    // cancel that follows the start comes while audio is still due.
    auto engine = engineHearing(test::pacedSource(test::kGoForward), modelsIn(data));
    test::expectCancelEndsQuietly(engine);
}

TEST(AnalyzerDictationEngine, IsMadeOnlyForTheTranscribers) {
    test::TempDir data;
    // The recognizer kind belongs to another engine class, and make() answers with null instead of
    // throwing.
    EXPECT_EQ(engineHearing(test::rawSource(test::kGoForward), modelsIn(data),
                            DictationEngineKind::speechRecognizer),
              nullptr);
    struct Case {
        DictationEngineKind kind;
        OnDeviceTranscriber::Module module;
        OnDeviceTranscriber::Preset preset;
    } cases[] = {
        {DictationEngineKind::speechTranscriber, OnDeviceTranscriber::Module::speech,
         OnDeviceTranscriber::Preset::progressiveTranscription},
        {DictationEngineKind::dictationTranscriber, OnDeviceTranscriber::Module::dictation,
         OnDeviceTranscriber::Preset::progressiveLongDictation},
    };
    for (const auto& c : cases) {
        // Made directly, without an engine or a microphone, to read which module and preset each
        // kind is mapped to.
        auto transcriber = OnDeviceTranscriber::make({c.kind, kEnglish}, modelsIn(data));
        ASSERT_TRUE(transcriber.has_value());
        EXPECT_EQ(transcriber->module(), c.module);
        EXPECT_EQ(transcriber->preset(), c.preset);
        EXPECT_EQ(transcriber->locale(), kEnglish);
    }
}

}  // namespace
}  // namespace halcyra

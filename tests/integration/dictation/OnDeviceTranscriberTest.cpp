/*
 * Runs OnDeviceTranscriber's two ways of transcribing a file, whole and as live, over the same
 * recordings and the same bad inputs, so that both have to accept and refuse alike. The ways sit
 * in a table of function pointers, and the failing way is named by a trace. The last test asks
 * which languages a model catalog offers, with and without models behind it.
 */
#include "core/dictation/OnDeviceTranscriber.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/dictation/DictationFailure.h"
#include "core/dictation/PocketSphinxDecoder.h"
#include "integration/dictation/EngineTestSupport.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::hasWords;

const DictationEnginePlan kSpeech{DictationEngineKind::speechTranscriber, Locale("en-US")};

using Transcription = asio::awaitable<std::string> (*)(fs::path, DictationEnginePlan,
                                                       OnDeviceTranscriber::Models);

struct Way {
    const char* name;
    Transcription run;
};
const Way kWays[] = {
    {"whole", &OnDeviceTranscriber::transcribe},
    {"asLive", &OnDeviceTranscriber::transcribeAsLive},
};

TEST(OnDeviceTranscriber, TranscribesRecordingsBothWays) {
    struct Recording {
        fs::path file;
        std::vector<std::string> words;
    } recordings[] = {
        {test::kCards, {"eight", "spades", "seven", "hearts"}},
        {test::kRecordings / "cards/004.wav", {"five"}},
    };
    test::TempDir data;
    // The test leaves the speech-models folder uncreated, and both ways get the same path and
    // catalog.
    const OnDeviceTranscriber::Models models{data / "speech-models", SpeechModelCatalog()};
    for (const auto& way : kWays) {
        for (const auto& recording : recordings) {
            SCOPED_TRACE(std::string(way.name) + " " + recording.file.string());
            const std::string text = test::runToEnd(way.run(recording.file, kSpeech, models));
            EXPECT_TRUE(hasWords(text, recording.words)) << text;
            // Counted after each run, so a decoder left behind is blamed on the way and recording
            // in the trace.
            EXPECT_EQ(test::decodersInUse(), 0);
        }
    }
}

TEST(OnDeviceTranscriber, RefusesWhatItCannotTranscribe) {
    test::TempDir data;
    test::writeFile(data / "notes.txt", "Words on a page, not sound.\n");
    const OnDeviceTranscriber::Models models{data / "speech-models", SpeechModelCatalog()};
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        // The recording and language are ones the first test transcribes, which leaves the engine
        // kind as the reason to refuse. A try block is used because the failure's value is
        // compared, not just its type.
        try {
            test::runToEnd(way.run(
                test::kCards, {DictationEngineKind::speechRecognizer, Locale("en-US")}, models));
            ADD_FAILURE() << "transcribed";
        } catch (const DictationFailure& failure) {
            EXPECT_EQ(failure, DictationFailure::engineFailed(
                                   "PocketSphinx recognizer (on-device only) doesn't transcribe "
                                   "files here."));
        }
        // One file exists but holds no sound, the other does not exist.
        EXPECT_THROW(test::runToEnd(way.run(data / "notes.txt", kSpeech, models)),
                     std::runtime_error);
        EXPECT_THROW(test::runToEnd(way.run(data / "missing.wav", kSpeech, models)),
                     std::runtime_error);
    }
    EXPECT_EQ(test::decodersInUse(), 0);
}

TEST(OnDeviceTranscriber, ReportsTheLanguagesOfTheModels) {
    test::TempDir none;
    const SpeechModelCatalog empty({none.path()});
    const Locale english("en-US");
    // A bare "en" has to resolve to en-US.
    EXPECT_EQ(OnDeviceTranscriber::supportedLocales(Locale("en"), SpeechModelCatalog()),
              (OnDeviceTranscriber::SupportedLocales{english, english}));
    EXPECT_EQ(OnDeviceTranscriber::supportedLocales(Locale("en"), empty),
              OnDeviceTranscriber::SupportedLocales{});
    // The list holds en-US twice, and the comparison counts both entries.
    EXPECT_EQ(OnDeviceTranscriber::allSupportedLocales(SpeechModelCatalog()),
              (std::vector<Locale>{english, english}));
    EXPECT_TRUE(OnDeviceTranscriber::allSupportedLocales(empty).empty());
}

}  // namespace
}  // namespace halcyra

/*
 * Checks that a source built from a capture factory and a set of models leads to the right engine
 * class. The plan goes through DictationEngines first, and its result is then handed to make.
 */
#include "core/dictation/PocketSphinxEngines.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/dictation/AnalyzerDictationEngine.h"
#include "core/dictation/DictationEngines.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/RecognizerDictationEngine.h"
#include "integration/dictation/EngineTestSupport.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

TEST(PocketSphinxEngines, PlansAndMakesTheEngineOfEachKind) {
    test::TempDir data;
    auto source = PocketSphinxEngines::source(
        [] { return std::make_unique<GstAudioCapture>(test::rawSource(test::kGoForward)); },
        {data / "speech-models", SpeechModelCatalog()});

    auto plan = test::runToEnd(DictationEngines::plan(source, Locale("en_US")));
    // Stops here on an empty plan, which the lines below dereference.
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, DictationEngineKind::speechTranscriber);
    EXPECT_NE(
        std::dynamic_pointer_cast<AnalyzerDictationEngine>(DictationEngines::make(*source, *plan)),
        nullptr);

    // Planning picks the transcriber for this language, so the recognizer plan is written by hand
    // with the planned locale.
    const DictationEnginePlan recognizer{DictationEngineKind::speechRecognizer, plan->locale};
    EXPECT_NE(std::dynamic_pointer_cast<RecognizerDictationEngine>(
                  DictationEngines::make(*source, recognizer)),
              nullptr);
}

}  // namespace
}  // namespace halcyra

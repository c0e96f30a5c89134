/*
 * Builds the two engine factories and gives them to a new PocketSphinxEngineSource. Both call
 * `microphone` only when a plan arrives, and they hold copies of what they need, so they keep
 * working after this function returns.
 */
#include "core/dictation/PocketSphinxEngines.h"

#include <utility>

#include "core/dictation/AnalyzerDictationEngine.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/RecognizerDictationEngine.h"

namespace halcyra {

std::shared_ptr<PocketSphinxEngineSource> PocketSphinxEngines::source(
    MakeCapture microphone, OnDeviceTranscriber::Models models) {
    // The default has to be in place before the lambdas below copy `microphone`.
    if (!microphone) {
        microphone = [] { return std::make_unique<GstAudioCapture>(); };
    }
    SpeechModelCatalog catalog = models.system;
    auto analyzer = [microphone,
                     models](const DictationEnginePlan& plan) -> std::shared_ptr<DictationEngine> {
        return AnalyzerDictationEngine::make(plan, microphone(), models);
    };
    // The decoders are looked up once, here, so every recognizer engine of this source shares
    // them.
    auto recognizer = [microphone, catalog, decoders = models.decoders()](
                          const DictationEnginePlan& plan) -> std::shared_ptr<DictationEngine> {
        return std::make_shared<RecognizerDictationEngine>(plan, microphone(), catalog, decoders);
    };
    return std::make_shared<PocketSphinxEngineSource>(std::move(catalog), std::move(analyzer),
                                                      std::move(recognizer));
}

}  // namespace halcyra

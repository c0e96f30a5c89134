#pragma once

#include <functional>
#include <memory>

#include "core/dictation/DictationEngineSource.h"
#include "core/dictation/SpeechModelCatalog.h"
#include "core/platform/Pools.h"

namespace halcyra {

// The engines of this system: PocketSphinx behind both engine families. The analyzer
// engines are always there; every family serves exactly the languages whose models
// the catalog finds, as the model's own locale (asking for "en" or "en_US" plans
// en-US). So with a model the speech transcriber is planned, and the recognizer only
// serves a language no model has, which is to say none.
//
// The engines themselves come from the two factories; an empty analyzer factory
// declines every plan, and the recognizer factory must make an engine for any plan.
//
// Thread affinity: the main thread; the analyzer's locale queries read the catalog on
// the blocking pool.
class PocketSphinxEngineSource final : public DictationEngineSource {
public:
    using Factory = std::function<std::shared_ptr<DictationEngine>(const DictationEnginePlan&)>;

    PocketSphinxEngineSource(SpeechModelCatalog catalog, Factory analyzer, Factory recognizer,
                             BlockingPool& pool = blockingPool());

    bool hasAnalyzer() const override { return true; }
    asio::awaitable<AnalyzerLocales> analyzerLocales(Locale locale) override;
    asio::awaitable<std::vector<Locale>> allAnalyzerLocales() override;

    std::optional<Locale> recognizerLocale(const Locale& locale) override;
    std::vector<Locale> allRecognizerLocales() override;

    // Declines plans of the recognizer's kind without asking the factory.
    std::shared_ptr<DictationEngine> makeAnalyzerEngine(const DictationEnginePlan& plan) override;
    std::shared_ptr<DictationEngine> makeRecognizerEngine(const DictationEnginePlan& plan) override;

private:
    const SpeechModelCatalog catalog_;
    const Factory analyzer_;
    const Factory recognizer_;
    BlockingPool& pool_;
};

}  // namespace halcyra

#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "core/dictation/DictationEngine.h"
#include "core/dictation/DictationEnginePlan.h"
#include "core/dictation/Locale.h"

namespace halcyra {

// What engine planning needs from the system's two engine families: the analyzer
// engines (speech and dictation transcribers, kinds speechTranscriber and
// dictationTranscriber) and the on-device recognizer (kind speechRecognizer). Which
// locales each serves, and how to make one.
//
// Thread affinity: called on the main thread. The asynchronous queries may do their
// work elsewhere; they complete on the awaiting coroutine's executor.
class DictationEngineSource {
public:
    struct AnalyzerLocales {
        // The speech transcriber's supported locale equivalent to the one asked about;
        // none when it supports none, or when the speech transcriber reports itself
        // unavailable (then it is not asked).
        std::optional<Locale> speech;
        // The dictation transcriber's, asked without an availability test.
        std::optional<Locale> dictation;
        bool operator==(const AnalyzerLocales&) const = default;
    };

    virtual ~DictationEngineSource() = default;

    // Whether this system has the analyzer engines at all. Without them nothing about
    // them is asked and the recognizer serves every plan.
    virtual bool hasAnalyzer() const = 0;
    // The transcribers' locales equivalent to `locale`.
    virtual asio::awaitable<AnalyzerLocales> analyzerLocales(Locale locale) = 0;
    // The speech transcriber's supported locales (none when it reports itself
    // unavailable), followed by the dictation transcriber's; repeats are kept.
    virtual asio::awaitable<std::vector<Locale>> allAnalyzerLocales() = 0;

    // The recognizer's own locale for `locale` when it can recognize it on the device,
    // else none.
    virtual std::optional<Locale> recognizerLocale(const Locale& locale) = 0;
    // Every supported locale the recognizer can recognize on the device, each as the
    // supported locale itself.
    virtual std::vector<Locale> allRecognizerLocales() = 0;

    // An analyzer engine for `plan`, or null when it declines the plan (a plan of the
    // recognizer's kind, say).
    virtual std::shared_ptr<DictationEngine> makeAnalyzerEngine(
        const DictationEnginePlan& plan) = 0;
    // A recognizer engine for `plan`; never null: the recognizer accepts every plan and
    // reports an unusable one when it is prepared.
    virtual std::shared_ptr<DictationEngine> makeRecognizerEngine(
        const DictationEnginePlan& plan) = 0;
};

}  // namespace halcyra

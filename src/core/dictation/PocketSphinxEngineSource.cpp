/*
 * Answers which languages can be dictated by asking the model catalog, and makes engines by
 * passing plans to two factories. The analyzer queries run their lookup on the blocking pool and
 * resume with its result, while the recognizer queries read the catalog directly on the calling
 * thread.
 */
#include "core/dictation/PocketSphinxEngineSource.h"

#include <asio/use_awaitable.hpp>

#include <utility>

namespace halcyra {

PocketSphinxEngineSource::PocketSphinxEngineSource(SpeechModelCatalog catalog, Factory analyzer,
                                                   Factory recognizer, BlockingPool& pool)
    : catalog_(std::move(catalog)),
      analyzer_(std::move(analyzer)),
      recognizer_(std::move(recognizer)),
      pool_(pool) {}

asio::awaitable<DictationEngineSource::AnalyzerLocales> PocketSphinxEngineSource::analyzerLocales(
    Locale locale) {
    // Both transcribers run on the same models, so one look serves both.
    auto look = runBlocking(
        pool_,
        [catalog = catalog_, locale = std::move(locale)]() -> std::optional<Locale> {
            // The job carries its own copies of the catalog and the locale, so the pool thread
            // reads nothing through this object.
            auto model = catalog.model(locale);
            if (!model) return std::nullopt;
            return std::move(model->locale);
        },
        asio::use_awaitable);
    std::optional<Locale> found = co_await std::move(look);
    co_return AnalyzerLocales{found, found};
}

asio::awaitable<std::vector<Locale>> PocketSphinxEngineSource::allAnalyzerLocales() {
    auto look = runBlocking(
        pool_, [catalog = catalog_] { return catalog.locales(); }, asio::use_awaitable);
    std::vector<Locale> speech = co_await std::move(look);
    // The speech transcriber's list, then the dictation transcriber's: the same models,
    // so every language twice; the caller keeps the first of each.
    std::vector<Locale> both = speech;
    // The range comes from the separate `speech` vector because a vector must not insert a range
    // of its own elements. Two languages [a, b] come out as [a, b, a, b].
    both.insert(both.end(), speech.begin(), speech.end());
    co_return both;
}

std::optional<Locale> PocketSphinxEngineSource::recognizerLocale(const Locale& locale) {
    auto model = catalog_.model(locale);
    if (!model) return std::nullopt;
    return std::move(model->locale);
}

std::vector<Locale> PocketSphinxEngineSource::allRecognizerLocales() {
    return catalog_.locales();
}

std::shared_ptr<DictationEngine> PocketSphinxEngineSource::makeAnalyzerEngine(
    const DictationEnginePlan& plan) {
    // The factory is tested before the call because calling an empty std::function throws
    // std::bad_function_call.
    if (plan.kind == DictationEngineKind::speechRecognizer || !analyzer_) return nullptr;
    return analyzer_(plan);
}

std::shared_ptr<DictationEngine> PocketSphinxEngineSource::makeRecognizerEngine(
    const DictationEnginePlan& plan) {
    // This factory is called without a test, so the source has to be constructed with one that is
    // set.
    return recognizer_(plan);
}

}  // namespace halcyra

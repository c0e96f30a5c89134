/*
 * Chooses an on-device engine for a locale, builds it, and lists the languages on offer, asking
 * the given source afresh on each call. One test, hasAnalyzer, steers all three jobs: where it
 * fails, only the recognizer is asked. A plan from the first coroutine goes to make, while
 * languages gathers locales, drops repeated tags and sorts the rest by name. The coroutines hold
 * the source by shared pointer, so it outlives their suspensions; make never suspends and takes a
 * reference.
 */
#include "core/dictation/DictationEngines.h"

#include <unicode/ucol.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/dictation/DictationLocale.h"

namespace halcyra {
namespace {

// Numeric ordering is what makes the order a file browser's; the default strength
// already lets letter case decide only between otherwise equal names.
std::unique_ptr<UCollator, decltype(&ucol_close)> openCollator(const Locale& display) {
    UErrorCode status = U_ZERO_ERROR;
    UCollator* collator = ucol_open(display.icuIdentifier().c_str(), &status);
    if (U_FAILURE(status)) {
        // ICU calls return at once when handed a failed status, so it is reset before the second
        // attempt.
        status = U_ZERO_ERROR;
        collator = ucol_open("", &status);
    }
    if (collator != nullptr) {
        status = U_ZERO_ERROR;
        ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
    }
    // May hold null when both attempts failed; unique_ptr then never calls ucol_close, and
    // sortByName tests for it.
    return {collator, ucol_close};
}

}  // namespace

asio::awaitable<std::optional<DictationEnginePlan>> DictationEngines::plan(
    std::shared_ptr<DictationEngineSource> source, Locale locale) {
    // Both stay empty on a system without the analyzer, which also leads the test below to the
    // recognizer.
    std::optional<Locale> speech;
    std::optional<Locale> dictation;
    if (source->hasAnalyzer()) {
        auto query = source->analyzerLocales(locale);
        // An awaitable cannot be copied and is awaited once, hence the move.
        DictationEngineSource::AnalyzerLocales found = co_await std::move(query);
        speech = std::move(found.speech);
        dictation = std::move(found.dictation);
    }
    // The recognizer is only the fallback: asking it when an analyzer already serves
    // the locale would cost a recognizer set-up for nothing.
    std::optional<Locale> recognizer;
    if (!speech && !dictation) recognizer = source->recognizerLocale(locale);
    co_return DictationEnginePlan::choose(speech, dictation, recognizer);
}

std::shared_ptr<DictationEngine> DictationEngines::make(DictationEngineSource& source,
                                                        const DictationEnginePlan& plan) {
    if (source.hasAnalyzer()) {
        // Null means the plan was declined, so control falls through to the recognizer.
        if (auto engine = source.makeAnalyzerEngine(plan)) return engine;
    }
    auto engine = source.makeRecognizerEngine(plan);
    assert(engine && "the recognizer accepts every plan");
    return engine;
}

asio::awaitable<std::vector<DictationStatus::Language>> DictationEngines::languages(
    std::shared_ptr<DictationEngineSource> source, Locale display) {
    std::vector<Locale> candidates;
    if (source->hasAnalyzer()) {
        auto query = source->allAnalyzerLocales();
        candidates = co_await std::move(query);
    } else {
        candidates = source->allRecognizerLocales();
    }

    std::vector<DictationStatus::Language> languages;
    std::set<std::string> seen;
    for (const Locale& locale : candidates) {
        std::string tag = DictationLocale::tag(locale);
        // The set takes a copy, leaving the tag whole for the move below. Analyzer locales arrive
        // speech first, so a tag both transcribers support is named from the speech one.
        if (!seen.insert(tag).second) continue;
        languages.emplace_back(std::move(tag), DictationLocale::name(locale, display));
    }
    sortByName(languages, display);
    co_return languages;
}

void DictationEngines::sortByName(std::vector<DictationStatus::Language>& languages,
                                  const Locale& display) {
    const auto collator = openCollator(display);
    if (!collator) {
        // Plain byte order: "Item 10" lands before "Item 2", and "Zulu" before "afrikaans".
        std::stable_sort(languages.begin(), languages.end(),
                         [](const auto& a, const auto& b) { return a.name < b.name; });
        return;
    }
    std::stable_sort(languages.begin(), languages.end(), [&](const auto& a, const auto& b) {
        UErrorCode status = U_ZERO_ERROR;
        // True for strictly less only; counting equal names as less would break the ordering
        // std::stable_sort requires.
        return ucol_strcollUTF8(collator.get(), a.name.data(), static_cast<int32_t>(a.name.size()),
                                b.name.data(), static_cast<int32_t>(b.name.size()),
                                &status) == UCOL_LESS;
    });
}

}  // namespace halcyra

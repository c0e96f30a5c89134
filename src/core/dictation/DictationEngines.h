#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "core/dictation/DictationEngine.h"
#include "core/dictation/DictationEnginePlan.h"
#include "core/dictation/DictationEngineSource.h"
#include "core/dictation/DictationStatus.h"
#include "core/dictation/Locale.h"

namespace halcyra {

// Engine planning: which on-device engine serves a locale, the engine itself, and the
// languages the person can choose from. Everything is worked out afresh at every call,
// so a model added or removed counts at the next request. Only on-device engines are
// ever planned: dictation never sends audio anywhere.
//
// No instances and no state. Thread affinity: the main thread; the coroutines resume
// there after the source's queries, wherever those ran.
class DictationEngines {
public:
    DictationEngines() = delete;

    // The plan for `locale`, or none when no on-device engine serves it. With the
    // analyzer, the speech transcriber's locale comes first, then the dictation
    // transcriber's; only when neither has one is the recognizer asked.
    static asio::awaitable<std::optional<DictationEnginePlan>> plan(
        std::shared_ptr<DictationEngineSource> source, Locale locale);

    // The engine for `plan`: the analyzer's when the system has it and it accepts the
    // plan, else the recognizer's. Never null.
    static std::shared_ptr<DictationEngine> make(DictationEngineSource& source,
                                                 const DictationEnginePlan& plan);

    // The selectable languages, named in the language of `display`: every locale the
    // engines support (the analyzer's when the system has it, else the recognizer's),
    // one entry per BCP 47 tag (the first locale with a tag wins), sorted by name as a
    // file browser sorts (DictationEngines::sortByName). May be empty.
    static asio::awaitable<std::vector<DictationStatus::Language>> languages(
        std::shared_ptr<DictationEngineSource> source, Locale display);

    // Sorts by name with the conventions of `display`'s language: letter case decides
    // only between names that are otherwise alike, and runs of digits compare by value
    // ("Item 2" before "Item 10"). Stable: entries whose names compare equal keep their
    // order.
    static void sortByName(std::vector<DictationStatus::Language>& languages,
                           const Locale& display);
};

}  // namespace halcyra

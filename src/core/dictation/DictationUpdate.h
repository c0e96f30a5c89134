#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/dictation/DictationFailure.h"

namespace halcyra {

// What an engine reports while it listens, in the order it happens.
//
// Thread affinity: none (a value). Engines yield updates from their capture and
// recognition threads; the reader takes them on the main thread.
struct DictationUpdate {
    // The whole transcript so far, not the change since the last one.
    struct Transcript {
        std::string text;
        bool operator==(const Transcript&) const = default;
    };
    // The current input level, nominally 0…1.
    struct Level {
        double value;
        bool operator==(const Level&) const = default;
    };
    // The engine stopped listening on its own; without a failure, nothing went wrong.
    struct Ended {
        std::optional<DictationFailure> failure;
        bool operator==(const Ended&) const = default;
    };
    // A line for the dictation log only; the page never sees it.
    struct Note {
        std::string text;
        bool operator==(const Note&) const = default;
    };

    using Case = std::variant<Transcript, Level, Ended, Note>;

    static DictationUpdate transcript(std::string text) { return {Transcript{std::move(text)}}; }
    static DictationUpdate level(double value) { return {Level{value}}; }
    static DictationUpdate ended(std::optional<DictationFailure> failure = std::nullopt) {
        return {Ended{std::move(failure)}};
    }
    static DictationUpdate note(std::string text) { return {Note{std::move(text)}}; }

    bool operator==(const DictationUpdate&) const = default;

    Case value;
};

}  // namespace halcyra

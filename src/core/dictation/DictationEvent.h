#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationPhase.h"
#include "core/dictation/PrivacyPane.h"

namespace halcyra {

// One thing the shell tells the page about a dictation session, pushed through the
// page's `window.halcyraSpeech.dispatch` hook. The field names are the JSON keys;
// absent fields are left out of the JSON. Build events with the constructors below,
// which fill exactly the fields each type carries.
//
// Thread affinity: none (a value).
struct DictationEvent {
    // Coded as its raw value ("type").
    enum class Kind {
        state,    // "state"
        partial,  // "partial"
        final,    // "final"
        level,    // "level"
        error,    // "error"
    };

    static constexpr std::array<Kind, 5> allKinds{Kind::state, Kind::partial, Kind::final,
                                                  Kind::level, Kind::error};

    // The script the page's content world runs for each event, with the event's JSON
    // text bound to the argument "json". A page without the hook drops the event.
    static constexpr std::string_view dispatchScript =
        "if (window.halcyraSpeech && typeof window.halcyraSpeech.dispatch === 'function') { "
        "window.halcyraSpeech.dispatch(JSON.parse(json)); }";

    // A "state" event; the progress is rounded to two decimals (not limited to 0…1).
    static DictationEvent stateEvent(DictationPhase phase, std::string session,
                                     std::optional<std::string> detail = std::nullopt,
                                     std::optional<double> progress = std::nullopt);
    // A "partial" event with the transcript so far.
    static DictationEvent partialEvent(std::string text, std::string session);
    // A "final" event with the final transcript; the note, when given, is its detail.
    static DictationEvent finalEvent(std::string text, std::string session,
                                     std::optional<std::string> note = std::nullopt);
    // A "level" event: 0 for a value of 0 or less, else the value limited to 1 and
    // rounded to two decimals. A value that is not a number stays one (and so makes
    // the event's text "{}").
    static DictationEvent levelEvent(double value, std::string session);
    // An "error" event with the failure's code, sentence and settings page.
    static DictationEvent errorEvent(const DictationFailure& failure, std::string session);

    // x rounded to two decimals, halves away from zero.
    static double roundedToHundredths(double x);

    // The event as the page receives it (see DictationJSON); "{}" when it holds a
    // number that is not finite.
    std::string json() const;

    bool operator==(const DictationEvent&) const = default;

    Kind type = Kind::state;
    std::string session;
    std::optional<DictationPhase> state;
    std::optional<std::string> text;
    std::optional<double> level;
    std::optional<std::string> detail;
    std::optional<double> progress;
    std::optional<DictationFailure::Code> code;
    std::optional<std::string> message;
    std::optional<PrivacyPane> settings;
};

std::string_view rawValue(DictationEvent::Kind kind);

// The event as a JSON object, absent fields left out (nlohmann's conversion hook).
void to_json(nlohmann::json& out, const DictationEvent& event);

}  // namespace halcyra

/*
 * Builds the events of a dictation session and turns them into JSON. Each factory starts from a
 * default event and sets the type, the session and the optional fields that type uses. json()
 * hands the event to DictationJSON, and the conversion runs through to_json, which writes a key
 * only for an optional that holds a value.
 */
#include "core/dictation/DictationEvent.h"

#include <cmath>
#include <utility>

#include "core/dictation/DictationJSON.h"

namespace halcyra {

std::string_view rawValue(DictationEvent::Kind kind) {
    using Kind = DictationEvent::Kind;
    switch (kind) {
        case Kind::state:
            return "state";
        case Kind::partial:
            return "partial";
        case Kind::final:
            return "final";
        case Kind::level:
            return "level";
        case Kind::error:
            return "error";
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn about a kind left out.
    return "state";
}

double DictationEvent::roundedToHundredths(double x) {
    // 0.456 becomes 45.6, rounds to 46 and returns 0.46. NaN and infinities pass through
    // unchanged.
    return std::round(x * 100) / 100;
}

DictationEvent DictationEvent::stateEvent(DictationPhase phase, std::string session,
                                          std::optional<std::string> detail,
                                          std::optional<double> progress) {
    DictationEvent event;
    event.type = Kind::state;
    event.session = std::move(session);
    event.state = phase;
    event.detail = std::move(detail);
    // A progress that is not finite is kept, and json() then returns "{}" for the whole event.
    if (progress) event.progress = roundedToHundredths(*progress);
    return event;
}

DictationEvent DictationEvent::partialEvent(std::string text, std::string session) {
    DictationEvent event;
    event.type = Kind::partial;
    event.session = std::move(session);
    event.text = std::move(text);
    return event;
}

DictationEvent DictationEvent::finalEvent(std::string text, std::string session,
                                          std::optional<std::string> note) {
    DictationEvent event;
    event.type = Kind::final;
    event.session = std::move(session);
    event.text = std::move(text);
    // The note shares the field that state events use for their detail, so readers must look at
    // the type first.
    event.detail = std::move(note);
    return event;
}

// For example, -0.2 gives 0, 0.456 gives 0.46 and 1.7 gives 1. NaN fails both comparisons and
// reaches the rounding as it is.
DictationEvent DictationEvent::levelEvent(double value, std::string session) {
    DictationEvent event;
    event.type = Kind::level;
    event.session = std::move(session);
    // Written out rather than std::clamp so that a NaN stays NaN (and the event
    // encodes as "{}") instead of becoming an arbitrary bound.
    event.level = value <= 0 ? 0.0 : roundedToHundredths(1.0 < value ? 1.0 : value);
    return event;
}

DictationEvent DictationEvent::errorEvent(const DictationFailure& failure, std::string session) {
    DictationEvent event;
    event.type = Kind::error;
    event.session = std::move(session);
    event.code = failure.code;
    event.message = failure.message;
    event.settings = failure.settings;
    return event;
}

std::string DictationEvent::json() const {
    return DictationJSON::string(*this);
}

void to_json(nlohmann::json& out, const DictationEvent& event) {
    out = nlohmann::json::object();
    // Enums go through rawValue because nlohmann would otherwise write them as integers.
    out["type"] = rawValue(event.type);
    out["session"] = event.session;
    if (event.state) out["state"] = rawValue(*event.state);
    if (event.text) out["text"] = *event.text;
    if (event.level) out["level"] = *event.level;
    if (event.detail) out["detail"] = *event.detail;
    if (event.progress) out["progress"] = *event.progress;
    if (event.code) out["code"] = rawValue(*event.code);
    if (event.message) out["message"] = *event.message;
    if (event.settings) out["settings"] = rawValue(*event.settings);
}

}  // namespace halcyra

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/dictation/DictationRequest.h"
#include "core/dictation/PrivacyPane.h"

namespace halcyra {

// One request the page posts on the "halcyraSpeech" channel, validated. A body the
// reader refuses is answered with `unknownRequest`; every accepted command but
// status is answered with `acknowledgement()` once it has been handed on.
//
// Thread affinity: none (a value).
struct DictationCommand {
    static constexpr std::string_view unknownRequest = "Unknown dictation request.";

    // Report whether and how dictation can run; list the languages when asked.
    struct Status {
        std::optional<std::string> locale;  // passes DictationRequest::localeTag
        bool includeLocales = false;
        bool operator==(const Status&) const = default;
    };
    struct Start {
        DictationRequest request;
        bool operator==(const Start&) const = default;
    };
    struct Stop {
        std::string session;
        bool operator==(const Stop&) const = default;
    };
    struct Cancel {
        std::string session;
        bool operator==(const Cancel&) const = default;
    };
    struct OpenSettings {
        PrivacyPane pane;
        bool operator==(const OpenSettings&) const = default;
    };

    using Case = std::variant<Status, Start, Stop, Cancel, OpenSettings>;

    // The command a message body describes, or none when it is not one. The body must
    // be an object with a text "action" naming one of:
    //  - "status": "locale" (optional; a tag that is not valid counts as absent) and
    //    "locales" (asks for the languages only when it is the Boolean true);
    //  - "start": "session" (a valid session identifier) and "locale" (optional; a tag
    //    that is not valid counts as absent and never makes the command invalid);
    //  - "stop" and "cancel": "session" (a valid session identifier);
    //  - "openSettings": "pane", the text "microphone" or "speech".
    // Keys and values match exactly (case-sensitive); other keys are ignored.
    static std::optional<DictationCommand> fromBody(const nlohmann::json& body);

    // The reply to a command that was handed on: {"ok": true}.
    static nlohmann::json acknowledgement();

    bool operator==(const DictationCommand&) const = default;

    Case value;
};

}  // namespace halcyra

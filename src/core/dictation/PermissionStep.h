#pragma once

#include <utility>
#include <variant>

#include "core/dictation/DictationFailure.h"
#include "core/dictation/PrivacyPane.h"

namespace halcyra {

// What a session must do about its permissions before it can listen.
//
// Thread affinity: none (a value).
struct PermissionStep {
    // Ask the system for this permission.
    struct Request {
        PrivacyPane pane;
        bool operator==(const Request&) const = default;
    };
    // Cannot go on; the failure says why.
    struct Blocked {
        DictationFailure failure;
        bool operator==(const Blocked&) const = default;
    };
    struct Ready {
        bool operator==(const Ready&) const = default;
    };

    using Case = std::variant<Request, Blocked, Ready>;

    static PermissionStep request(PrivacyPane pane) { return {Request{pane}}; }
    static PermissionStep blocked(DictationFailure failure) {
        return {Blocked{std::move(failure)}};
    }
    static PermissionStep ready() { return {Ready{}}; }

    bool operator==(const PermissionStep&) const = default;

    Case value;
};

}  // namespace halcyra

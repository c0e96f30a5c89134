#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/Url.h"
#include "core/platform/Bundle.h"
#include "core/shell/LaunchLocation.h"

namespace halcyra {

// Whether this build checks for updates: on, with the feed address and the signing
// key exactly as the bundle's Info.plist writes them, or off, with the reason that
// goes to the log. Both values come from the bundle alone, so a build without them
// (a development build, say) never asks any server for updates.
//
// Thread affinity: none (immutable value; the static operations keep no state and
// `live` only reads the bundle's file).
class UpdateSettings {
public:
    // The Info.plist keys our updater reads.
    static constexpr std::string_view feedKey = "HalcyraUpdateFeedURL";
    static constexpr std::string_view publicKeyKey = "HalcyraUpdatePublicKey";

    // The size of an update-signing public key, in bytes.
    static constexpr std::size_t publicKeySize = 32;
    using PublicKey = std::array<std::uint8_t, publicKeySize>;

    static UpdateSettings on(Url feed, std::string publicKey) {
        return UpdateSettings(std::move(feed), std::move(publicKey));
    }
    static UpdateSettings off(std::string reason) { return UpdateSettings(std::move(reason)); }

    bool isOn() const { return feed_.has_value(); }
    // The feed address; none when off.
    const std::optional<Url>& feed() const { return feed_; }
    // The key text as written; empty when off.
    const std::string& publicKey() const { return publicKey_; }
    // Why updates are off, one clause without a final period; empty when on.
    const std::string& reason() const { return reason_; }

    friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;

    // The settings an info dictionary describes. The key is judged first, so a build
    // with a broken key is reported as such whatever its feed says:
    //   off "no valid HalcyraUpdatePublicKey in Info.plist";
    //   off "this build has no update feed (HalcyraUpdateFeedURL is not set)" when the
    //       feed is missing, empty or not a text;
    //   off "HalcyraUpdateFeedURL TEXT is not an https address (or http on this
    //       computer, for testing)" when isAllowedFeed refuses it;
    //   otherwise on. Anything other than a JSON object reads as an empty dictionary.
    static UpdateSettings from(const nlohmann::json& info);

    // The settings of `bundle`'s Info.plist, read anew at every call (an empty
    // dictionary when the bundle has none).
    static UpdateSettings live(const Bundle& bundle = mainBundle());

    // The 32 bytes `text` encodes in standard base64 (alphabet "A-Za-z0-9+/", padded
    // with "=" to a multiple of four characters), or none. Whitespace, line breaks,
    // the URL-safe alphabet, missing padding and any other length are refused.
    static std::optional<PublicKey> decodePublicKey(std::string_view text);
    static bool isValidPublicKey(std::string_view text) {
        return decodePublicKey(text).has_value();
    }

    // Whether `address` may serve the update feed: https with a host, or http to a
    // loopback host ("127.0.0.1", "localhost" or "::1", in any letter case), so that
    // a test feed never travels unencrypted beyond this machine.
    static bool isAllowedFeed(const Url& address);

    // Why an update cannot install while Halcyra runs from where `problem` says, or
    // none when it can. Only a translocated copy and a read-only disk block updates:
    // an update replaces the bundle in place, which is impossible from either.
    static std::optional<std::string> blockedLocation(std::optional<LaunchLocationProblem> problem);

private:
    UpdateSettings(Url feed, std::string publicKey)
        : feed_(std::move(feed)), publicKey_(std::move(publicKey)) {}
    explicit UpdateSettings(std::string reason) : reason_(std::move(reason)) {}

    std::optional<Url> feed_;
    std::string publicKey_;
    std::string reason_;
};

}  // namespace halcyra

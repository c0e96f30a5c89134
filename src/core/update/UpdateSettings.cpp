/*
 * Decides from the bundle's Info.plist whether updates are on, and holds the rules for keys,
 * addresses and launch locations behind that decision. from checks the key, then the feed, and
 * stops at the first problem with an off value carrying the reason. The address rule also governs
 * archive downloads, through UpdateDownload::isAllowed.
 */
#include "core/update/UpdateSettings.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/update/UpdateSignature.h"

namespace halcyra {
namespace {

std::optional<std::string> textValue(const nlohmann::json& info, std::string_view key) {
    if (!info.is_object()) return std::nullopt;
    const auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

UpdateSettings UpdateSettings::from(const nlohmann::json& info) {
    const auto key = textValue(info, publicKeyKey);
    if (!key || !isValidPublicKey(*key)) {
        return off("no valid " + std::string(publicKeyKey) + " in Info.plist");
    }
    const auto feedText = textValue(info, feedKey);
    if (!feedText || feedText->empty()) {
        return off("this build has no update feed (" + std::string(feedKey) + " is not set)");
    }
    const auto feed = Url::parse(*feedText);
    if (!feed || !isAllowedFeed(*feed)) {
        return off(std::string(feedKey) + " " + *feedText +
                   " is not an https address (or http on this computer, for testing)");
    }
    return on(*feed, *key);
}

UpdateSettings UpdateSettings::live(const Bundle& bundle) {
    return from(bundle.infoDictionary());
}

std::optional<UpdateSettings::PublicKey> UpdateSettings::decodePublicKey(std::string_view text) {
    const auto bytes = UpdateSignature::decodeBase64(text);
    // 32 bytes take 44 characters of base64, the last one "=": 44 / 4 * 3 - 1 = 32.
    if (!bytes || bytes->size() != publicKeySize) return std::nullopt;
    PublicKey key{};
    std::transform(bytes->begin(), bytes->end(), key.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
    return key;
}

bool UpdateSettings::isAllowedFeed(const Url& address) {
    // Url keeps the scheme in lower case already; the host as written.
    if (address.scheme() == "https") return !address.host().empty();
    if (address.scheme() != "http") return false;
    const std::string host = lowerCase(address.host());
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<std::string> UpdateSettings::blockedLocation(
    std::optional<LaunchLocationProblem> problem) {
    // An empty `problem` differs from both values and returns here too, which is why it can be
    // dereferenced below.
    if (problem != LaunchLocationProblem::translocated &&
        problem != LaunchLocationProblem::readOnlyVolume) {
        return std::nullopt;
    }
    return std::string(explanation(*problem)) +
           " Move Halcyra to your Applications folder to get updates.";
}

}  // namespace halcyra

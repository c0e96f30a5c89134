#include "core/update/UpdateSettings.h"

#include <algorithm>
#include <array>
#include <string>

namespace halcyra {
namespace {

// The value of each standard base64 character; -1 for every other byte, so that a
// line break or a URL-safe "-" or "_" fails the decoding instead of being skipped.
constexpr std::array<int, 256> base64Values() {
    std::array<int, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return values;
}

// Standard padded base64 only. Bits below the last whole byte are dropped rather than
// checked, as common decoders do: a key with them set still names the same bytes.
std::optional<std::string> decodeBase64(std::string_view text) {
    static constexpr auto values = base64Values();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // "x=y=" has a stray "=" the count above does not see; the loop rejects it.
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = values[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    return bytes;
}

std::optional<std::string> textValue(const nlohmann::json& info, std::string_view key) {
    if (!info.is_object()) return std::nullopt;
    const auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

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
    const auto bytes = decodeBase64(text);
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
    if (problem != LaunchLocationProblem::translocated &&
        problem != LaunchLocationProblem::readOnlyVolume) {
        return std::nullopt;
    }
    return std::string(explanation(*problem)) +
           " Move Halcyra to your Applications folder to get updates.";
}

}  // namespace halcyra

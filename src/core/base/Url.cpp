#include "core/base/Url.h"

#include <glib.h>

namespace halcyra {
namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only the characters RFC 3986 lets an address hold, with well-formed escapes.
// GUri checks structure but lets spaces and control bytes through, and an address
// that needs guessing at is not one we want to show or compare.
bool hasOnlyAddressCharacters(std::string_view text) {
    static constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
        "-._~:/?#[]@!$&'()*+,;=";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || !hasOnlyAddressCharacters(text)) return std::nullopt;
    const std::string owned(text);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    Url url;
    url.text_ = owned;
    url.scheme_ = g_uri_get_scheme(uri);
    if (const char* host = g_uri_get_host(uri)) url.host_ = host;
    url.port_ = g_uri_get_port(uri);
    g_uri_unref(uri);
    return url;
}

}  // namespace halcyra

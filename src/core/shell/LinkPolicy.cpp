#include "core/shell/LinkPolicy.h"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <string>

namespace halcyra {
namespace {

// "[::1]" can never come out of the host parse below (brackets are not part of an
// IPv6 host), but it is one of the written forms of this machine, so it stays.
constexpr std::array<std::string_view, 4> loopbackHosts{"127.0.0.1", "localhost", "::1", "[::1]"};

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
    if (isAsciiDigit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// An address cut at its RFC 3986 component boundaries, without judging the
// components yet.
struct Parts {
    std::string scheme;                         // lower case; empty when there is none
    std::optional<std::string_view> authority;  // between "//" and the path
    std::string_view path;                      // as written, up to "?" or "#"
};

Parts split(std::string_view text) {
    Parts parts;
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    std::size_t colon = 0;
    if (!text.empty() && isAsciiAlpha(text.front())) {
        colon = 1;
        while (colon < text.size() &&
               (isAsciiAlpha(text[colon]) || isAsciiDigit(text[colon]) || text[colon] == '+' ||
                text[colon] == '-' || text[colon] == '.')) {
            ++colon;
        }
    }
    if (colon == 0 || colon >= text.size() || text[colon] != ':') return parts;
    parts.scheme = asciiLower(text.substr(0, colon));

    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        parts.authority = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    parts.path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    return parts;
}

// Only RFC 3986 authority characters with well-formed escapes. WebKit parses
// addresses by the WHATWG rules, which read some other characters differently
// (for example "\" ends the host there, so "http://evil.test\@127.0.0.1/" loads
// evil.test while an RFC parse finds 127.0.0.1). Refusing such text keeps the
// host we judge the host WebKit loads.
bool isPlainAuthority(std::string_view authority) {
    static constexpr std::string_view allowed =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
        "-._~!$&'()*+,;=:@[]";
    for (std::size_t i = 0; i < authority.size(); ++i) {
        const char c = authority[i];
        if (c == '%') {
            if (i + 2 >= authority.size() || !isHex(authority[i + 1]) || !isHex(authority[i + 2])) {
                return false;
            }
            i += 2;
        } else if (allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

struct HostAndPort {
    std::string host;  // decoded and lower case; never empty
    int port = -1;     // -1 when none is written
};

std::optional<HostAndPort> hostAndPort(const Parts& parts) {
    if (parts.scheme.empty() || !parts.authority || !isPlainAuthority(*parts.authority)) {
        return std::nullopt;
    }
    // Only the authority is handed to GUri: it decodes escapes in the host and
    // checks the port and IPv6 brackets, while the path and query (where WebKit
    // leaves raw "%" and the like) never get a say in the origin.
    const std::string probe = parts.scheme + "://" + std::string(*parts.authority) + "/";
    GError* error = nullptr;
    GUri* uri = g_uri_parse(probe.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    HostAndPort result;
    if (const char* host = g_uri_get_host(uri)) result.host = asciiLower(host);
    result.port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if (result.host.empty()) return std::nullopt;
    return result;
}

// The explicit port, else the scheme's well-known one for "http" and "https" only.
std::optional<int> effectivePort(const std::string& scheme, int explicitPort) {
    if (explicitPort >= 0) return explicitPort;
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

bool isLoopback(std::string_view host) {
    return std::ranges::find(loopbackHosts, host) != loopbackHosts.end();
}

bool sameOrigin(const Parts& address, const Parts& app) {
    if (address.scheme.empty() || address.scheme != app.scheme) return false;
    const auto a = hostAndPort(address);
    const auto b = hostAndPort(app);
    if (!a || !b) return false;
    if (effectivePort(address.scheme, a->port) != effectivePort(app.scheme, b->port)) {
        return false;
    }
    return a->host == b->host || (isLoopback(a->host) && isLoopback(b->host));
}

// Escapes that do not form a byte are kept as written, as WebKit keeps them.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The extension of the last path component, read as a file name is: trailing
// slashes do not hide it ("/a.png/" names a.png), and a leading dot starts a
// hidden name, not an extension (".png" has none).
std::string lowerPathExtension(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string component =
        percentDecoded(slash == std::string_view::npos ? path : path.substr(slash + 1));
    const std::size_t dot = component.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return asciiLower(std::string_view(component).substr(dot + 1));
}

bool isMediaExtension(std::string_view extension) {
    return std::ranges::find(LinkPolicy::mediaExtensions, extension) !=
           LinkPolicy::mediaExtensions.end();
}

}  // namespace

bool LinkPolicy::isAppOrigin(std::string_view address, const Url& appURL) {
    return sameOrigin(split(address), split(appURL.absoluteString()));
}

bool LinkPolicy::isAppOrigin(const Url& address, const Url& appURL) {
    return isAppOrigin(std::string_view(address.absoluteString()), appURL);
}

LinkPolicy::Destination LinkPolicy::destination(std::string_view address, const Url& appURL) {
    const Parts parts = split(address);
    if (parts.scheme.empty() || parts.scheme == "about") return Destination::ignore;
    // Content the page made itself or carries in the address: it stays in the page.
    // Having no host, such an address never passes `isAppOrigin`.
    if (parts.scheme == "blob" || parts.scheme == "data") return Destination::appPage;
    if (parts.scheme != "http" && parts.scheme != "https") return Destination::systemBrowser;
    if (!sameOrigin(parts, split(appURL.absoluteString()))) return Destination::systemBrowser;
    if (isMediaExtension(lowerPathExtension(parts.path))) return Destination::appMedia;
    return Destination::appPage;
}

LinkPolicy::Destination LinkPolicy::destination(const Url& address, const Url& appURL) {
    return destination(std::string_view(address.absoluteString()), appURL);
}

std::string_view toString(LinkPolicy::Destination destination) {
    switch (destination) {
        case LinkPolicy::Destination::appPage:
            return "appPage";
        case LinkPolicy::Destination::appMedia:
            return "appMedia";
        case LinkPolicy::Destination::systemBrowser:
            return "systemBrowser";
        case LinkPolicy::Destination::ignore:
            return "ignore";
    }
    return "unknown";
}

}  // namespace halcyra

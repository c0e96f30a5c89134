#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// An absolute address (RFC 3986) kept as the text it was parsed from.
// Two addresses are equal when their full texts are equal.
// Thread affinity: none (immutable value).
class Url {
public:
    // None for empty text, a relative reference, or text with characters an
    // address cannot hold (spaces, control characters, bad percent escapes).
    static std::optional<Url> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    // In lower case.
    const std::string& scheme() const { return scheme_; }
    // Empty when the address has no authority part.
    const std::string& host() const { return host_; }
    // -1 when no port is written.
    int port() const { return port_; }

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

private:
    Url() = default;
    std::string text_;
    std::string scheme_;
    std::string host_;
    int port_ = -1;
};

}  // namespace halcyra

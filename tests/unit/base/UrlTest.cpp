/*
 * Checks which texts Url::parse takes as absolute addresses and what the accessors return for
 * them.
 */
#include "core/base/Url.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

TEST(Url, ParsesAbsoluteAddressesAndKeepsTheirText) {
    struct Case {
        const char* text;
        const char* scheme;
        const char* host;
        // -1 means that the text names no port, even for a scheme with a well-known default such
        // as https.
        int port;
    } cases[] = {
        {"http://127.0.0.1:31100", "http", "127.0.0.1", 31100},
        {"HTTPS://Example.com/a?b=c#d", "https", "Example.com", -1},
        {"http://[::1]:8080/", "http", "::1", 8080},
        {"file:///tmp/x", "file", "", -1},
        {"mailto:qa@example.com?subject=Hi%20there", "mailto", "", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value());
        // The address text comes back unchanged, although scheme() gives "https" for "HTTPS" and
        // host() drops the brackets around an IPv6 address.
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
    }
}

// Among the near misses, %zz is not a pair of hex digits and 99999 is above the largest port,
// 65535.
TEST(Url, RejectsWhatIsNotAnAbsoluteAddress) {
    for (const char* text :
         {"", "relative/path", "/abs/path", "http://a b/", "http://x/%zz", "http://x/\n",
          "not an address", "http://x/caf\xc3\xa9", "http://x/<script>", "http://host:99999/"}) {
        EXPECT_EQ(Url::parse(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace halcyra

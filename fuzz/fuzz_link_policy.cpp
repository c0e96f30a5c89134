// Addresses the page navigates to, judged against an app address, both any text
// (cut at the first NUL): the judgement never fails, an address that goes into the
// page's own view is of the app origin, and a parsed address parses again to itself.
#include "FuzzSupport.h"
#include "core/base/Url.h"
#include "core/shell/LinkPolicy.h"
#include "webext/ChannelMessages.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [address, app] = fuzz::twoTexts(fuzz::text(data, size));
    if (const auto parsed = Url::parse(address)) {
        const auto again = Url::parse(parsed->absoluteString());
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->absoluteString() == parsed->absoluteString());
    }
    (void)channels::originOf(address);
    const auto appUrl = Url::parse(app);
    if (!appUrl) return 0;
    const auto destination = LinkPolicy::destination(address, *appUrl);
    const bool appOrigin = LinkPolicy::isAppOrigin(address, *appUrl);
    if (const auto parsed = Url::parse(address)) {
        // Only "blob" and "data" addresses are the app's own without its origin.
        if (destination == LinkPolicy::Destination::appMedia ||
            (destination == LinkPolicy::Destination::appPage && parsed->scheme() != "blob" &&
             parsed->scheme() != "data")) {
            FUZZ_CHECK(appOrigin);
        }
    }
    if ((appUrl->scheme() == "http" || appUrl->scheme() == "https") && !appUrl->host().empty()) {
        FUZZ_CHECK(LinkPolicy::isAppOrigin(*appUrl, *appUrl));
    }
    return 0;
}

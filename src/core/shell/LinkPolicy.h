#pragma once

#include <array>
#include <string_view>

#include "core/base/Url.h"

namespace halcyra {

// Decides where an address the page navigates to or opens belongs, and holds the
// one app-origin rule every page channel uses to accept messages only from the
// local application page. No instances and no state; any thread.
//
// Addresses are taken as text because WebKit hands them over as text in its own
// canonical form, which a strict RFC 3986 parse would refuse in places (raw "|",
// "{" or "%" in paths and queries, spaces in "data:" addresses). The `Url`
// overloads give the same answers for the addresses `Url` can hold.
class LinkPolicy {
public:
    LinkPolicy() = delete;

    enum class Destination {
        appPage,        // load in the page's own web view
        appMedia,       // show in a separate media window of the application
        systemBrowser,  // hand to the system (default browser or registered application)
        ignore,         // do nothing with it
    };

    // Lower-case file-name extensions that mark an app address as media.
    static constexpr std::array<std::string_view, 13> mediaExtensions{
        "png", "jpg", "jpeg", "gif", "webp", "avif", "heic",
        "bmp", "svg", "mp4",  "m4v", "mov",  "webm"};

    // True when the address has the app page's origin: the same scheme (any case),
    // the same port (80 and 443 stand for an absent port under "http" and "https"),
    // and the same host in any letter case, where "127.0.0.1", "localhost" and "::1"
    // all count as this machine. Path, query, fragment and user information play no
    // part. An address that cannot be read, has no host, or whose host part holds
    // characters outside RFC 3986's authority set is never the app origin.
    static bool isAppOrigin(std::string_view address, const Url& appURL);
    static bool isAppOrigin(const Url& address, const Url& appURL);

    // First match wins: no scheme -> ignore; "about" -> ignore; "blob" or "data" ->
    // appPage; any scheme but "http" and "https" -> systemBrowser; not the app
    // origin -> systemBrowser; a media extension on the last path component (any
    // case, percent escapes decoded) -> appMedia; otherwise appPage.
    static Destination destination(std::string_view address, const Url& appURL);
    static Destination destination(const Url& address, const Url& appURL);
};

// The case name, for logs and test output.
std::string_view toString(LinkPolicy::Destination destination);

}  // namespace halcyra

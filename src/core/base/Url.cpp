#include "core/base/Url.h"

#include <glib.h>

namespace halcyra {

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string owned(text);
    // GUri's strict mode rejects what a browser would have to guess at (spaces,
    // raw control bytes, malformed escapes), which is what we want for addresses
    // that come from the environment or from a page.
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

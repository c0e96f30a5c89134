#include "core/update/ActiveRuns.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/CurlSupport.h"

namespace halcyra {
namespace {

// An address without an authority ("mailto:x", "http:x") has no server to ask;
// resolving against it would make a request address that only fails later.
std::optional<std::string> liveAddress(const Url& appURL) {
    if (appURL.host().empty()) return std::nullopt;
    GError* error = nullptr;
    gchar* resolved =
        g_uri_resolve_relative(appURL.absoluteString().c_str(),
                               std::string(ActiveRuns::livePath).c_str(), G_URI_FLAGS_NONE, &error);
    if (resolved == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string address(resolved);
    g_free(resolved);
    return address;
}

bool isActive(const nlohmann::json& tile) {
    const auto status = tile.find("status");
    if (status == tile.end() || !status->is_string()) return false;
    const std::string_view text = status->get_ref<const std::string&>();
    return std::ranges::find(ActiveRuns::activeStatuses, text) != ActiveRuns::activeStatuses.end();
}

}  // namespace

std::optional<int> ActiveRuns::count(std::string_view body) {
    const auto object = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;
    const auto tiles = object.find("tiles");
    if (tiles == object.end() || !tiles->is_array()) return std::nullopt;
    int active = 0;
    for (const auto& tile : *tiles) {
        // One malformed tile makes the whole answer unreadable: counting the rest
        // would report fewer runs than there may be.
        if (!tile.is_object()) return std::nullopt;
        if (isActive(tile)) ++active;
    }
    return active;
}

std::optional<int> ActiveRuns::fetch(const Url& appURL,
                                     std::chrono::milliseconds timeout) noexcept {
    try {
        const auto address = liveAddress(appURL);
        if (!address) return std::nullopt;
        ensureCurlInitialised();
        CurlEasy easy(curl_easy_init());
        if (!easy) return std::nullopt;
        // libcurl keeps no response cache, so every call asks the server afresh.
        std::string body;
        char error[CURL_ERROR_SIZE] = {};
        prepareLocalGet(easy.get(), *address, timeout, &body, error);
        if (curl_easy_perform(easy.get()) != CURLE_OK) return std::nullopt;
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) return std::nullopt;
        return count(body);
    } catch (...) {
        // The HTTP library's set-up failed or memory ran out: the count cannot be told.
        return std::nullopt;
    }
}

}  // namespace halcyra

#include "core/supervision/LogTime.h"

#include <cstdio>
#include <ctime>

namespace halcyra {

std::string iso8601Utc(std::chrono::system_clock::time_point moment) {
    // floor rather than a plain cast: for moments before 1970 a cast would round
    // towards zero and print the following second.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
    const std::time_t since1970 = static_cast<std::time_t>(seconds.time_since_epoch().count());

    // gmtime_r, not gmtime: log lines are formatted concurrently on several threads.
    std::tm parts{};
    if (::gmtime_r(&since1970, &parts) == nullptr) {
        return "0000-00-00T00:00:00Z";
    }
    char text[64];
    const int length =
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (length <= 0) {
        return "0000-00-00T00:00:00Z";
    }
    return std::string(text, static_cast<std::size_t>(length));
}

std::string iso8601UtcNow() {
    return iso8601Utc(std::chrono::system_clock::now());
}

}  // namespace halcyra

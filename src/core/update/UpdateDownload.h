#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/base/Url.h"

namespace halcyra {

// The updater's two transfers: reading the feed and fetching an archive. Addresses
// must be https, or http to this computer (for tests and local release trials); the
// latter go direct, never through a proxy.
//
// No instances and no state. Thread affinity: any thread; both operations block for
// up to their time limit and belong on the blocking pool.
class UpdateDownload {
public:
    UpdateDownload() = delete;

    // A feed holds a few releases; anything much larger is not a feed.
    static constexpr std::size_t maxFeedBytes = 1'048'576;

    // A feed body, or the sentence saying why there is none.
    struct Feed {
        std::optional<std::string> body;
        std::string failure;
    };

    // GETs the feed. A body only for HTTP 200 within `limit`. Failures: "The update
    // feed address TEXT is not an https address.", "Could not reach the update feed:
    // REASON.", "The update feed could not be read (HTTP STATUS).", "The update feed
    // is larger than 1 MB; it was not read.". Never throws.
    static Feed fetchFeed(const Url& feed, std::chrono::milliseconds limit) noexcept;

    // Told the bytes received so far, after each piece is written; on the
    // downloading thread.
    using Progress = std::function<void(std::int64_t received)>;

    // GETs `address` into the new file `file` (which must not exist), expecting
    // exactly `length` bytes with HTTP 200 within `limit`. Stops early once more bytes
    // arrive than announced, and when `stop` becomes true. None on success; else a
    // sentence: "The update's address TEXT is not an https address.", "The update
    // could not be downloaded: REASON.", "The update could not be downloaded (HTTP
    // STATUS).", "The update could not be saved: REASON.", "The update's download
    // does not have the length the feed gives (N bytes); it was not installed.",
    // "The download was stopped.". A file left behind is the caller's to remove.
    // Never throws.
    static std::optional<std::string> fetchArchive(const Url& address, std::int64_t length,
                                                   const std::filesystem::path& file,
                                                   std::chrono::milliseconds limit,
                                                   const Progress& progress,
                                                   const std::atomic<bool>& stop) noexcept;

    // Whether `address` may be fetched: https with a host, or http to a loopback host.
    static bool isAllowed(const Url& address);
};

}  // namespace halcyra

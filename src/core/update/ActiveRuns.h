#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/Url.h"
#include "core/platform/Pools.h"

namespace halcyra {

// How many QA runs the local web server has in progress, asked before an update
// quits the application under them. "Cannot tell" is an answer of its own (none),
// never 0: the caller must then ask the person rather than assume nothing runs.
//
// No instances and no state. Thread affinity: `count` on any thread; `fetch` blocks
// for up to its time limit and belongs on the blocking pool; `asyncFetch` may be
// started from any thread.
class ActiveRuns {
public:
    ActiveRuns() = delete;

    // The run statuses that count as in progress; the web application's own list.
    static constexpr std::array<std::string_view, 4> activeStatuses{"queued", "preparing",
                                                                    "running", "finishing"};

    // The endpoint, resolved against the application's address.
    static constexpr std::string_view livePath = "/api/runs/live";

    // The runs in progress in a live-runs answer: a JSON object whose member "tiles"
    // is an array of objects. Each tile whose "status" is a text in activeStatuses
    // counts; tiles without such a status do not. None for any other body (not
    // JSON, no "tiles", "tiles" not an array, a tile that is not an object).
    static std::optional<int> count(std::string_view body);

    // GETs livePath at `appURL`'s scheme and authority (its own path, query and
    // fragment are dropped) and counts the answer's body. None when no request
    // address results, the server cannot be reached or does not finish answering
    // within `timeout`, or answers with any status but 200. Never throws.
    static std::optional<int> fetch(const Url& appURL, std::chrono::milliseconds timeout) noexcept;

    // `fetch` on the blocking pool, completing with void(std::optional<int>) on the
    // handler's associated executor, which is not blocked meanwhile:
    //   std::optional<int> n = co_await ActiveRuns::asyncFetch(url, 3s, asio::use_awaitable);
    template <typename CompletionToken>
    static auto asyncFetch(Url appURL, std::chrono::milliseconds timeout, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<int>)>(
            [](auto handler, Url address, std::chrono::milliseconds limit) {
                // runBlocking completes on the executor associated with what it is
                // given, so the adapter carries the handler's own.
                auto home = asio::get_associated_executor(handler);
                runBlocking(
                    blockingPool(),
                    [address = std::move(address), limit] { return fetch(address, limit); },
                    // fetch is noexcept, so the exception slot is always empty.
                    asio::bind_executor(std::move(home),
                                        [handler = std::move(handler)](
                                            std::exception_ptr, std::optional<int> runs) mutable {
                                            std::move(handler)(runs);
                                        }));
            },
            token, std::move(appURL), timeout);
    }
};

}  // namespace halcyra

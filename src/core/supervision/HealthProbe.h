#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/Pools.h"

namespace halcyra {

// Polls the web server's health endpoint ("http://127.0.0.1:<port>/api/health")
// until its answer says "ok", and tells whether the server that answered is the one
// the shell launched. The answer's body is a JSON object: "ok" (Boolean, required),
// "build" (object or null, optional) and "build"."pid" (an integer fitting 32 bits
// signed, or null, optional); other members are ignored and the HTTP status is not
// looked at. A body that breaks any of that is "not ready", and so is a body larger
// than maxAnswerBytes: the answer comes from outside, and a server that streams
// without end must not make the shell hold it.
//
// Errors are exceptions of the types below, so that the caller can tell WrongServer
// (another process answered) from everything else (TimedOut, or the cancellation of
// a sleep).
//
// Thread affinity: no state; each wait runs on the executor its completion handler
// names (see waitUntilOk), each curl request on the blocking pool.
class HealthProbe {
public:
    HealthProbe() = delete;

    using Duration = std::chrono::steady_clock::duration;

    // The most of an answer that is read; a larger one is not healthy.
    static constexpr std::size_t maxAnswerBytes = 1024 * 1024;
    // Why an answer above that was refused, as a clause ("the answer is larger than
    // 1 MiB").
    static std::string tooLargeClause();
    // How long one request may take: the usual default request limit of HTTP
    // clients. The wait's own deadline never cuts an attempt short, so a first
    // answer that is slow (a database migrated on first start, under load) still
    // counts.
    static constexpr std::chrono::seconds requestLimit{60};

    // The deadline passed after an attempt that did not succeed. `elapsed` is the
    // time limit that was given, not a measured time.
    class TimedOut : public std::runtime_error {
    public:
        TimedOut(std::string url, Duration elapsed);
        std::string url;
        Duration elapsed;
        friend bool operator==(const TimedOut& a, const TimedOut& b) {
            return a.url == b.url && a.elapsed == b.elapsed;
        }
    };

    // A ready answer reported a process id other than the expected one.
    class WrongServer : public std::runtime_error {
    public:
        WrongServer(std::string url, std::int32_t pid);
        std::string url;
        std::int32_t pid;
        friend bool operator==(const WrongServer& a, const WrongServer& b) {
            return a.url == b.url && a.pid == b.pid;
        }
    };

    // Fetches an address and yields the body of the answer, whatever its status;
    // throws when no answer arrives.
    using Fetch = std::function<asio::awaitable<std::string>(const std::string& url)>;

    // Polls until ready. The first attempt is immediate. After an attempt that
    // fails (the fetch throws, the body does not decode, or "ok" is false) the
    // deadline (now + timeout, monotonic, taken at the start) is tested: reached, it
    // completes with TimedOut{url, timeout}; otherwise it sleeps `poll` on a
    // steady_timer and tries again. An "ok" answer completes successfully when
    // `expectPid` is none, no pid was reported, or the reported pid is expectPid, and
    // with WrongServer{url, reported pid} at once otherwise. An attempt in progress
    // is never cut short, so the wait may outlast `timeout` by one attempt (bounded
    // by the fetch's own limit) and at most one poll interval.
    //
    // Completion signature void(std::exception_ptr). With asio::use_awaitable the
    // errors are thrown from the co_await. Runs as a coroutine on the completion
    // handler's associated executor, which must be an I/O executor (the awaiting
    // coroutine's, or one bound with asio::bind_executor). Cancellation (terminal)
    // reaches the sleeps, whose system_error (operation_aborted) then ends the wait;
    // during a fetch it goes to the fetch, which counts as a failed attempt.
    template <typename CompletionToken>
    static auto waitUntilOk(std::string url, Duration timeout, Duration poll,
                            std::optional<std::int32_t> expectPid, Fetch fetch,
                            CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::exception_ptr)>(
            [](auto handler, std::string u, Duration t, Duration p, std::optional<std::int32_t> e,
               Fetch f) {
                auto executor = asio::get_associated_executor(handler);
                asio::co_spawn(executor, waitLoop(std::move(u), t, p, e, std::move(f)),
                               std::move(handler));
            },
            token, std::move(url), timeout, poll, expectPid, std::move(fetch));
    }

    // A fetch that performs a plain GET with libcurl on `pool` (the awaiting
    // coroutine's executor is not blocked): no proxy, whatever the environment
    // configures (a loopback probe must never leave the machine), no redirects
    // followed, only http and https, at most `limit` to connect and the same for the
    // whole request, at most maxAnswerBytes of body (the transfer is abandoned as
    // soon as more arrives). Yields the body whatever the HTTP status; throws
    // std::runtime_error with a finished sentence on a transport failure or an
    // answer that is too large.
    // libcurl's global state is initialised once, thread-safely, on first use.
    static Fetch curlFetch(BlockingPool& pool = blockingPool(),
                           std::chrono::milliseconds limit = requestLimit);

private:
    // What a body says: none when it does not decode; else whether the server is
    // ready, and the process id it reported (none when "build" or "pid" is missing
    // or null).
    struct Health {
        bool ok = false;
        std::optional<std::int32_t> pid;
    };
    static std::optional<Health> decode(std::string_view body);

    static asio::awaitable<void> waitLoop(std::string url, Duration timeout, Duration poll,
                                          std::optional<std::int32_t> expectPid, Fetch fetch);
};

}  // namespace halcyra

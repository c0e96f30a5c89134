#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <utility>

namespace halcyra {

// The loopback port tests the port claim uses before the web server is launched.
// Only 127.0.0.1 is tested, over IPv4, and no socket is ever left listening.

// The free-port test: an IPv4 stream socket with SO_REUSEADDR set to 1 is bound to
// 127.0.0.1:port and closed at once. True exactly when the bind succeeds; false when
// no socket can be created, and for ports outside 0 to 65535.
// Thread affinity: any thread; blocks only for the system calls.
bool isPortFree(int port);

// The first free port among startingAt, startingAt + 1, ..., at most maxAttempts
// candidates and never above 65535 (the search ends there even when attempts
// remain); a candidate whose socket cannot be created counts as not free. When none
// is free the result is the first candidate although it is not free: the web server
// launched on it fails to listen, and the health wait reports that.
//
// The search never fails and always yields a port from 1 to 65535. Two starts have
// no candidates of their own and are moved: a start above 65535 (the preferred port
// was 65535 and could not be had) wraps round to 1024, the lowest port the first-port
// rule accepts, so the fallback is still a usable, unprivileged port; a start of 0 or
// less begins at 1, since binding port 0 means "any port" and would always succeed.
// Thread affinity: any thread; blocks only for the system calls.
int choosePort(int startingAt, int maxAttempts);

namespace detail {
asio::awaitable<bool> waitUntilBindable(int port, std::chrono::steady_clock::duration timeout);
}  // namespace detail

// Waits until `port` passes the free-port test or `timeout` has passed on the
// monotonic clock: the first test is immediate, then one every 100 ms (a
// steady_timer). Completes with true when the port came free, false when the
// deadline was reached first; the deadline is tested only after a failed test, so a
// zero timeout still tests once.
//
// Completion signature void(std::exception_ptr, bool); the exception is always null.
// With asio::use_awaitable: `bool free = co_await waitUntilBindable(port, 3s,
// asio::use_awaitable);`. The wait runs as a coroutine on the completion handler's
// associated executor, which must be an I/O executor (a coroutine's own executor, a
// strand of the shared pool; bind one with asio::bind_executor for a plain callback).
// Cancellation is not honoured: the wait always runs to its answer, which its
// timeout bounds, and a sleep that fails is simply followed by the next test.
template <typename CompletionToken>
auto waitUntilBindable(int port, std::chrono::steady_clock::duration timeout,
                       CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::exception_ptr, bool)>(
        [](auto handler, int p, std::chrono::steady_clock::duration t) {
            auto executor = asio::get_associated_executor(handler);
            asio::co_spawn(executor, detail::waitUntilBindable(p, t), std::move(handler));
        },
        token, port, timeout);
}

}  // namespace halcyra

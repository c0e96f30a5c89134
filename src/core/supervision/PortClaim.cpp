#include "core/supervision/PortClaim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>

namespace halcyra {

namespace {

constexpr int highestPort = 65535;
// Where a search that starts above the port range begins again: the lowest port the
// first-port rule would accept.
constexpr int wrapAroundPort = 1024;
constexpr auto retryInterval = std::chrono::milliseconds(100);

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Saturate instead of overflowing: a huge limit means "no deadline to speak of".
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + std::max(timeout, std::chrono::steady_clock::duration::zero());
}

}  // namespace

bool isPortFree(int port) {
    if (port < 0 || port > highestPort) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // SO_REUSEADDR lets the bind ignore connections of an earlier server still in
    // TIME_WAIT: servers such as Node's set it as well, so such a port is usable for them.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

int choosePort(int startingAt, int maxAttempts) {
    int first = startingAt;
    if (first > highestPort) {
        first = wrapAroundPort;
    }
    if (first < 1) {
        first = 1;
    }
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        // Compared before adding so that the candidate never passes the range.
        if (attempt > highestPort - first) {
            break;
        }
        const int candidate = first + attempt;
        if (isPortFree(candidate)) {
            return candidate;
        }
    }
    return first;
}

namespace detail {

asio::awaitable<bool> waitUntilBindable(int port, std::chrono::steady_clock::duration timeout) {
    const auto deadline = deadlineAfter(timeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (isPortFree(port)) {
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        timer.expires_after(retryInterval);
        // An empty cancellation slot keeps the caller's cancellation away from the
        // sleep: a cancelled sleep would return at once and turn the remaining wait
        // into a busy loop, while the wait is bounded by its timeout anyway.
        std::error_code ignored;
        co_await timer.async_wait(asio::bind_cancellation_slot(
            asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
    }
}

}  // namespace detail

}  // namespace halcyra

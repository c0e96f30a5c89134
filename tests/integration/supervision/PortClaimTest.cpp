/*
 * Tests the port checks against real sockets: whether a port is free, which one is chosen when
 * some are held, and how waiting for a held port ends. Listener plays the server that occupies a
 * port, and closing it frees the port in the middle of a test. The asynchronous wait is driven
 * through BindableWait, whose io_context moves only when the test calls run or poll, so the state
 * between two steps can be examined.
 */
#include "core/supervision/PortClaim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// A socket listening on the loopback (or every) address, as a web server would.
class Listener {
public:
    // Port 0 lets the kernel choose a free one, which port() then reports. A failure does not
    // throw: it shows as listening() being false, since one test has to cope with ports it cannot
    // take.
    explicit Listener(int port, in_addr_t address = INADDR_LOOPBACK) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(port));
        where.sin_addr.s_addr = htonl(address);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            ::listen(fd_, 4) != 0) {
            close();
            return;
        }
        // Needed for port 0, where the number is known only after the bind.
        socklen_t length = sizeof where;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
    }
    ~Listener() { close(); }
    // A copy would close the same descriptor a second time, by then perhaps another socket's.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool listening() const { return fd_ >= 0; }
    int port() const { return port_; }
    // May be called repeatedly, as the destructor calls it too. port_ keeps its value, so tests
    // can still ask for the number after freeing the port.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// `count` consecutive ports from `low` upwards that are free now, above the
// kernel's usual ephemeral range so that other programs rarely race for them.
std::optional<int> freeRun(int count, int low = 61000, int high = 65000) {
    // Moves on by whole blocks: with a count of 4 it tries 61000 to 61003, then 61004 to 61007.
    // One held port rejects its block. The answer is a snapshot and reserves nothing.
    for (int base = low; base + count <= high; base += count) {
        bool allFree = true;
        for (int port = base; port < base + count && allFree; ++port) {
            allFree = isPortFree(port);
        }
        if (allFree) {
            return base;
        }
    }
    return std::nullopt;
}

TEST(PortClaim, IsPortFreeFollowsListeners) {
    Listener loopback(0);
    ASSERT_TRUE(loopback.listening());
    const int port = loopback.port();
    EXPECT_FALSE(isPortFree(port));
    loopback.close();
    EXPECT_TRUE(isPortFree(port));
    // The test leaves nothing bound behind: a listener can take the port at once.
    EXPECT_TRUE(Listener(port).listening());

    // A server listening on every address holds the loopback port too.
    Listener wildcard(0, INADDR_ANY);
    ASSERT_TRUE(wildcard.listening());
    EXPECT_FALSE(isPortFree(wildcard.port()));
}

TEST(PortClaim, PortsOutsideTheRangeAreNeverFree) {
    // Cut down to 16 bits these would be 65535, 0 and 8080, all of which could be bound, so the
    // range has to be checked before the conversion.
    for (int port : {-1, 65536, 65536 + 8080}) {
        EXPECT_FALSE(isPortFree(port)) << port;
    }
}

TEST(PortClaim, ChoosePortSkipsHeldPorts) {
    const auto base = freeRun(4);
    ASSERT_TRUE(base.has_value());
    std::vector<std::unique_ptr<Listener>> held;
    for (int port = *base; port < *base + 3; ++port) {
        held.push_back(std::make_unique<Listener>(port));
        ASSERT_TRUE(held.back()->listening()) << port;
    }
    // The first three candidates are held, so the fourth is the answer; starting at that one finds
    // it at once.
    EXPECT_EQ(choosePort(*base, 20), *base + 3);
    EXPECT_EQ(choosePort(*base + 3, 20), *base + 3);
    // None free within the attempts: the first candidate, although it is held.
    EXPECT_EQ(choosePort(*base, 3), *base);
    // With no attempts nothing is tested, and the starting port comes back although it is held.
    EXPECT_EQ(choosePort(*base, 0), *base);
}

TEST(PortClaim, ChoosePortNeverSearchesAbove65535) {
    std::vector<std::unique_ptr<Listener>> held;
    for (int port = 65531; port <= 65535; ++port) {
        held.push_back(std::make_unique<Listener>(port));
        // Failing to listen is fine when another program holds the port, since it then counts as
        // held anyway. Only a port that is free and still cannot be taken spoils the setup.
        if (!held.back()->listening() && isPortFree(port)) {
            GTEST_SKIP() << "port " << port << " could not be occupied for the test";
        }
    }
    // Five candidates exist; a search past 65535 would find "port 65536" (port 0
    // after truncation) bindable and answer with it.
    EXPECT_EQ(choosePort(65531, 20), 65531);
    // A single candidate is left here, so the 20 attempts shrink to one and its held port is
    // returned.
    EXPECT_EQ(choosePort(65535, 20), 65535);
}

TEST(PortClaim, ChoosePortAbove65535WrapsRoundTo1024) {
    const int chosen = choosePort(65536, 5);
    // Five attempts from 1024 cover 1024 to 1028. Other programs may hold some of them, so the
    // exact port is not fixed; 1024 itself may also be the fallback when none was free.
    EXPECT_GE(chosen, 1024);
    EXPECT_LE(chosen, 1028);
    EXPECT_TRUE(chosen == 1024 || isPortFree(chosen));
    // 70000 leads to 1024 just as 65536 does: the excess over the range is not carried over.
    EXPECT_EQ(choosePort(70000, 0), 1024);
}

// Runs waitUntilBindable with a plain callback on a context the test drives.
struct BindableWait {
    asio::io_context context;
    asio::cancellation_signal cancel;
    // Empty until the callback has run, which tells a wait still going on from one that ended with
    // false.
    std::optional<bool> result;
    bool threw = false;

    // Returns at once; the callback runs later, on this context. It captures `this`, so the object
    // must stay where it is until the wait has finished.
    void start(int port, std::chrono::steady_clock::duration timeout) {
        waitUntilBindable(
            port, timeout,
            asio::bind_cancellation_slot(
                cancel.slot(),
                asio::bind_executor(context, [this](const std::exception_ptr& e, bool free) {
                    threw = e != nullptr;
                    result = free;
                })));
    }
};

TEST(PortClaim, WaitUntilBindableTestsAtOnceThenUntilTheDeadline) {
    Listener held(0);
    ASSERT_TRUE(held.listening());
    {
        SCOPED_TRACE("held, no time: one test, false");
        BindableWait wait;
        // No time at all still allows one test of the port, and its result is the answer.
        wait.start(held.port(), 0s);
        wait.context.run();
        EXPECT_EQ(wait.result, false);
    }
    {
        SCOPED_TRACE("held throughout a short limit");
        BindableWait wait;
        wait.start(held.port(), 250ms);
        wait.context.run();
        EXPECT_EQ(wait.result, false);
    }
    // The number stays available from the closed listener, and the next wait asks for it.
    held.close();
    {
        SCOPED_TRACE("free, no time: the first test is immediate");
        BindableWait wait;
        wait.start(held.port(), 0s);
        wait.context.run();
        EXPECT_EQ(wait.result, true);
    }
}

TEST(PortClaim, WaitUntilBindableSeesThePortComeFreeAndIgnoresCancellation) {
    Listener held(0);
    ASSERT_TRUE(held.listening());
    BindableWait wait;
    // An hour, so that a result appearing in this test cannot come from the deadline.
    wait.start(held.port(), 1h);
    wait.context.poll();  // the first test fails; the wait sleeps
    ASSERT_FALSE(wait.result.has_value());
    wait.cancel.emit(asio::cancellation_type::terminal);
    // Gives a handler queued by the cancellation its chance to run; the result must be empty even
    // then.
    wait.context.poll();
    ASSERT_FALSE(wait.result.has_value());
    held.close();
    // Blocks until the wait's next test finds the port free, long before the hour is over.
    wait.context.run();
    EXPECT_EQ(wait.result, true);
    EXPECT_FALSE(wait.threw);
}

TEST(PortClaim, WaitUntilBindableIsAwaitable) {
    asio::io_context context;
    std::optional<bool> result;
    int port = 0;
    {
        // Taken only to learn a usable number: the listener closes at the end of the block, so the
        // port is free when the wait begins.
        Listener once(0);
        port = once.port();
    }
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            result = co_await waitUntilBindable(port, 3s, asio::use_awaitable);
        },
        asio::detached);
    context.run();
    EXPECT_EQ(result, true);
}

}  // namespace
}  // namespace halcyra

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/supervision/HealthProbe.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// A tiny HTTP server on 127.0.0.1: answers every request with the same canned
// response and closes the connection. Records the request heads it received.
class CannedHttpServer {
public:
    explicit CannedHttpServer(std::string response) : response_(std::move(response)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) ||
            ::listen(listener_, 8)) {
            throw std::runtime_error("The test server could not listen.");
        }
        socklen_t length = sizeof where;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length);
        port_ = ntohs(where.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedHttpServer() {
        // Shutting the listening socket down wakes the blocked accept.
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/health"; }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        for (;;) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                return;
            }
            std::string head;
            char buffer[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(got));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head);
            }
            std::string_view rest = response_;
            while (!rest.empty()) {
                const ssize_t sent = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (sent <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(sent));
            }
            ::close(connection);
        }
    }

    std::string response_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::string httpResponse(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback port where nothing listens (it was free a moment ago).
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    const bool found = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!found) {
        throw std::runtime_error("No loopback port could be found for the test.");
    }
    return ntohs(where.sin_port);
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class HealthProbeHttp : public ::testing::Test {
protected:
    // Fetches one address with curlFetch; the body, or the error's text.
    std::pair<std::optional<std::string>, std::string> fetch(const std::string& url) {
        asio::io_context context;
        std::optional<std::string> body;
        std::string error;
        const HealthProbe::Fetch get = HealthProbe::curlFetch(pool_, 5s);
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                try {
                    body = co_await get(url);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            },
            asio::detached);
        context.run();
        return {body, error};
    }

    // Waits with curlFetch; "ready", "wrong server <pid>", "timed out <ms>" or "other".
    std::string wait(const std::string& url, HealthProbe::Duration timeout,
                     HealthProbe::Duration poll) {
        asio::io_context context;
        std::string outcome;
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                try {
                    co_await HealthProbe::waitUntilOk(url, timeout, poll, 4242,
                                                      HealthProbe::curlFetch(pool_),
                                                      asio::use_awaitable);
                    outcome = "ready";
                } catch (const HealthProbe::WrongServer& e) {
                    outcome = "wrong server " + std::to_string(e.pid);
                    EXPECT_EQ(e.url, url);
                } catch (const HealthProbe::TimedOut& e) {
                    outcome = "timed out " +
                              std::to_string(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(e.elapsed)
                                      .count());
                    EXPECT_EQ(e.url, url);
                } catch (...) {
                    outcome = "other";
                }
            },
            asio::detached);
        context.run();
        return outcome;
    }

    BlockingPool pool_{2};
};

TEST_F(HealthProbeHttp, CurlFetchReturnsTheBodyWhateverTheStatus) {
    CannedHttpServer server(httpResponse("500 Internal Server Error", R"({"ok": true})"));
    const auto [body, error] = fetch(server.url());
    EXPECT_EQ(body, R"({"ok": true})") << error;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /api/health HTTP/1.1\r\n", 0), 0u) << requests[0];
}

TEST_F(HealthProbeHttp, CurlFetchNeverUsesAConfiguredProxy) {
    CannedHttpServer server(httpResponse("200 OK", R"({"ok": true})"));
    // A proxy where nothing listens: a request sent through it could not succeed.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    ScopedEnv http("http_proxy", deadProxy.c_str());
    ScopedEnv all("ALL_PROXY", deadProxy.c_str());
    ScopedEnv none("NO_PROXY", "");
    const auto [body, error] = fetch(server.url());
    EXPECT_EQ(body, R"({"ok": true})") << error;
}

TEST_F(HealthProbeHttp, CurlFetchThrowsASentenceWhenNothingAnswers) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/health";
    const auto [body, error] = fetch(url);
    EXPECT_FALSE(body.has_value());
    EXPECT_EQ(error.rfind("Could not fetch " + url + " (", 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - 2), ").") << error;
}

TEST_F(HealthProbeHttp, WaitDecidesOnTheBodyNotTheStatus) {
    struct Case {
        const char* status;
        const char* body;
        const char* expected;
    };
    const Case cases[] = {
        {"500 Internal Server Error", R"({"ok": true})", "ready"},
        {"200 OK", R"({"ok": true, "build": {"pid": 4242}})", "ready"},
        {"200 OK", R"({"ok": true, "build": {"pid": 7}})", "wrong server 7"},
        {"200 OK", R"({"ok": false})", "timed out 0"},
        {"404 Not Found", "Not Found", "timed out 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.body);
        CannedHttpServer server(httpResponse(c.status, c.body));
        EXPECT_EQ(wait(server.url(), 0s, 50ms), c.expected);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(HealthProbeHttp, NothingListeningTimesOutWithTheGivenLimit) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/health";
    EXPECT_EQ(wait(url, 300ms, 50ms), "timed out 300");
}

}  // namespace
}  // namespace halcyra

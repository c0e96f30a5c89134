/*
 * Checks, over real loopback connections, how a health address is fetched and how the wait judges
 * the answers. A test starts a server with a canned response, or picks a port where nothing
 * listens, and passes the address to one of the fixture's helpers. The helper runs a coroutine on
 * an io_context of its own until it finishes, and turns the result or the exception into plain
 * values to compare. The helpers block, so the server and any changed environment variables stay
 * in place for the whole exchange.
 */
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
#include "support/LocalHttpServer.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

using test::closedPort;
using test::httpResponse;

// A server that answers every request with the same response.
class CannedHttpServer : public test::LocalHttpServer {
public:
    explicit CannedHttpServer(std::string response)
        : LocalHttpServer([response = std::move(response)](const std::string&) {
              // A copy is handed out each time, so the stored response serves any number of
              // requests.
              return std::optional<std::string>(response);
          }) {}
    std::string url() const { return base() + "/api/health"; }
};

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    // The name is kept as a pointer and must outlive the object, as a string literal does. The old
    // value is copied before setenv can invalidate it.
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
    // Empty when the variable was not set before, in which case it is removed again instead of
    // restored.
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
                // Caught inside the coroutine, because asio::detached would drop an exception that
                // left it and the test would see neither body nor error.
                try {
                    body = co_await get(url);
                } catch (const std::exception& e) {
                    error = e.what();
                }
            },
            asio::detached);
        // Returns only when the coroutine is done, so the locals it captured by reference are
        // still alive while it runs.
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
                    // 4242 is the process id the wait expects; the canned answers below either
                    // match it, contradict it or leave it out.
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
                    // Keeps an unexpected exception apart from the known outcomes, so it fails the
                    // comparison instead of vanishing.
                    outcome = "other";
                }
            },
            asio::detached);
        context.run();
        return outcome;
    }

    // A member of the fixture, so it outlives every io_context the helpers create.
    BlockingPool pool_{2};
};

TEST_F(HealthProbeHttp, CurlFetchReturnsTheBodyWhateverTheStatus) {
    CannedHttpServer server(httpResponse(500, R"({"ok": true})"));
    const auto [body, error] = fetch(server.url());
    EXPECT_EQ(body, R"({"ok": true})") << error;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // rfind from position 0 is a prefix test: method, path and protocol version must open the
    // request.
    EXPECT_EQ(requests[0].rfind("GET /api/health HTTP/1.1\r\n", 0), 0u) << requests[0];
}

TEST_F(HealthProbeHttp, CurlFetchNeverUsesAConfiguredProxy) {
    CannedHttpServer server(httpResponse(200, R"({"ok": true})"));
    // A proxy where nothing listens: a request sent through it could not succeed.
    const std::string deadProxy = "http://127.0.0.1:" + std::to_string(closedPort());
    // libcurl reads http_proxy in lower case only, and ALL_PROXY where no variable for the scheme
    // is set. Both lead to the dead port, so a body can arrive only over a direct connection.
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
    // Only the frame of the sentence is checked; the reason in the brackets is left open.
    EXPECT_EQ(error.rfind("Could not fetch " + url + " (", 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - 2), ").") << error;
}

// A server that sends far more than any health answer: the fetch gives up once the
// limit is passed instead of holding the body, and the wait does not count it.
TEST_F(HealthProbeHttp, AnAnswerPastTheLimitIsAbandonedAndNotHealthy) {
    // Complete JSON with "ok" set to true, so nothing but its size can make the answer count as
    // unhealthy.
    const std::string body =
        R"({"ok": true, "pad": ")" + std::string(2 * HealthProbe::maxAnswerBytes, 'x') + R"("})";
    CannedHttpServer server(httpResponse(200, body));
    const auto [fetched, error] = fetch(server.url());
    EXPECT_EQ(fetched, std::nullopt);
    EXPECT_EQ(error, "Could not fetch " + server.url() + " (the answer is larger than 1 MiB).");
    EXPECT_EQ(wait(server.url(), 0s, 50ms), "timed out 0");
}

TEST_F(HealthProbeHttp, WaitDecidesOnTheBodyNotTheStatus) {
    struct Case {
        int status;
        const char* body;
        const char* expected;
    };
    // The pid is compared only if the answer carries one: none and 4242 are both ready, while 7
    // ends the wait with its own error. A 500 with a good body passes, and a 200 that says false
    // does not.
    const Case cases[] = {
        {500, R"({"ok": true})", "ready"},
        {200, R"({"ok": true, "build": {"pid": 4242}})", "ready"},
        {200, R"({"ok": true, "build": {"pid": 7}})", "wrong server 7"},
        {200, R"({"ok": false})", "timed out 0"},
        {404, "Not Found", "timed out 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        CannedHttpServer server(httpResponse(c.status, c.body));
        // With no time allowed the wait still fetches once and then gives up, which the request
        // count below confirms.
        EXPECT_EQ(wait(server.url(), 0s, 50ms), c.expected);
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(HealthProbeHttp, NothingListeningTimesOutWithTheGivenLimit) {
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/health";
    // The figure is exactly 300 because the error carries the limit that was given, not the time
    // measured, which would vary from run to run.
    EXPECT_EQ(wait(url, 300ms, 50ms), "timed out 300");
}

}  // namespace
}  // namespace halcyra

/*
 * Drives ActiveRuns::fetch and asyncFetch over loopback connections and checks that they give a
 * count only for an answer they can read, and otherwise no value, which is kept apart from a count
 * of 0. The first tests script a small server to control status, body, redirect and silence. The
 * last one starts the web application as a child process, changes its runs through curl and
 * compares the count as they change.
 */
#include "core/update/ActiveRuns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/supervision/CommandRunner.h"
#include "support/CaseNames.h"
#include "support/LocalHttpServer.h"
#include "support/Processes.h"
#include "support/SupervisorFixture.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using test::caseName;
using test::PrintTo;
using ::testing::StartsWith;

// Running and queued tiles count and done does not, so this body gives 2. Sent with status 500 or
// 201 it must give nothing, which shows that the status decides before the body.
constexpr const char* kThreeTiles =
    R"({"tiles":[{"status":"running"},{"status":"done"},{"status":"queued"}]})";

// Throws on a bad address, so a typing error in a test ends as a failure with its text and not as
// a read of an empty optional.
Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument("not an address: " + text);
    return *parsed;
}

struct AnswerCase {
    const char* name;
    int status;
    std::string body;
    std::optional<int> runs;
};

class LiveRunsAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(LiveRunsAnswer, OnlyAnOkAnswerIsCounted) {
    const auto& c = GetParam();
    test::LocalHttpServer server(
        [&](const std::string&) { return test::httpResponse(c.status, c.body); });

    // The page's own path, query and fragment give way to the endpoint.
    EXPECT_EQ(ActiveRuns::fetch(url(server.base() + "/projects/shop?tab=runs#latest"), 5s), c.runs);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], StartsWith("GET /api/runs/live HTTP/1.1\r\n"));
}

// An empty tiles array is a readable answer and gives 0, while a body without tiles gives no
// count. Created shows that 200 is required, not just some status in the 200s.
INSTANTIATE_TEST_SUITE_P(
    ActiveRuns, LiveRunsAnswer,
    ::testing::Values(AnswerCase{"ThreeTilesTwoActive", 200, kThreeTiles, 2},
                      AnswerCase{"NoTiles", 200, R"({"tiles": []})", 0},
                      AnswerCase{"WithoutTiles", 200, R"({"ok":true})", std::nullopt},
                      AnswerCase{"ServerError", 500, kThreeTiles, std::nullopt},
                      AnswerCase{"Created", 201, kThreeTiles, std::nullopt},
                      AnswerCase{"NotFound", 404, R"({"error":"There is no API endpoint."})",
                                 std::nullopt}),
    caseName<AnswerCase>);

TEST(ActiveRunsHttp, ARedirectIsAnAnswerOfItsOwnAndNotFollowed) {
    test::LocalHttpServer server([](const std::string& head) -> std::optional<std::string> {
        // The space after the path keeps longer paths out. Following the redirect to /moved would
        // reach the 200 below and give 2 after a second request, so both expectations would fail.
        if (head.starts_with("GET /api/runs/live ")) {
            return "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n"
                   "Connection: close\r\n\r\n";
        }
        return test::httpResponse(200, kThreeTiles);
    });
    EXPECT_EQ(ActiveRuns::fetch(url(server.base() + "/"), 5s), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(ActiveRunsHttp, NothingListeningGivesNoCount) {
    EXPECT_EQ(ActiveRuns::fetch(url("http://127.0.0.1:" + std::to_string(test::closedPort())), 5s),
              std::nullopt);
}

TEST(ActiveRunsHttp, AServerThatNeverAnswersGivesNoCountAtTheLimit) {
    test::LocalHttpServer silent([](const std::string&) { return std::nullopt; });
    EXPECT_EQ(ActiveRuns::fetch(url(silent.base()), 300ms), std::nullopt);
    // The request did arrive, so the limit ran out while waiting for the answer, not while
    // connecting.
    EXPECT_EQ(silent.requests().size(), 1u);
}

TEST(ActiveRunsHttp, AsyncFetchCompletesOnTheCallersExecutor) {
    test::LocalHttpServer server(
        [](const std::string&) { return test::httpResponse(200, kThreeTiles); });
    asio::io_context context;
    // The outer optional tells whether the coroutine got its result at all, since detached drops
    // an exception; the inner one is the count.
    std::optional<std::optional<int>> runs;
    std::thread::id resumedOn;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            runs = co_await ActiveRuns::asyncFetch(url(server.base()), 5s, asio::use_awaitable);
            resumedOn = std::this_thread::get_id();
        },
        asio::detached);
    // Runs the coroutine on this thread until it has finished, so the locals it captures by
    // reference outlive it and the thread ids below can be compared.
    context.run();

    ASSERT_TRUE(runs.has_value());
    EXPECT_EQ(*runs, 2);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

// The stand-in web application, run from the assembled bundle, is the peer whose
// answers the count must read.
class ActiveRunsWithTheWebApp : public ::testing::Test {
protected:
    void SetUp() override {
        const int port = test::freePortForTest();
        base_ = "http://127.0.0.1:" + std::to_string(port);
        // The env tool sets both variables for this child only and then becomes the node process,
        // so the pid kept in guard_ is the server's.
        const pid_t server = guard_.add(test::startProcess(
            {"/usr/bin/env", "PORT=" + std::to_string(port),
             "HALCYRA_HOME=" + home_.path().string(), (test::bundleResources() / "node").string(),
             (test::bundleResources() / "web/server.js").string()}));
        ASSERT_GT(server, 0);
        // A started process is not yet listening, so the health address is polled for up to 30
        // seconds.
        ASSERT_TRUE(
            test::eventually([&] { return curl({base_ + "/api/health"}).has_value(); }, 30s));
    }

    // The body of a successful answer from the curl tool, or none.
    static std::optional<std::string> curl(std::vector<std::string> arguments) {
        // With -f curl exits with an error for a status of 400 or above, which turns such answers
        // into none.
        arguments.insert(arguments.begin(), "-sf");
        const CommandResult result = CommandRunner::runBlocking(
            "/usr/bin/curl", arguments, std::nullopt, std::nullopt, std::chrono::seconds(5));
        if (!result.succeeded()) return std::nullopt;
        return result.standardOutput;
    }

    // Sends a JSON body and answers the run it describes.
    nlohmann::json send(const std::string& method, const std::string& path,
                        const nlohmann::json& body) {
        const auto answer = curl({"-X", method, "-H", "Content-Type: application/json", "-d",
                                  body.dump(), base_ + path});
        // Becomes a JSON null, so the caller's is_object() check fails.
        if (!answer) return nullptr;
        return nlohmann::json::parse(*answer)["run"];
    }

    std::optional<int> fetch() { return ActiveRuns::fetch(url(base_ + "/dashboard"), 3s); }

    test::TempDir home_{"halcyra-live-runs-"};
    // Declared after home_ and so destroyed before it: the process guard goes before the folder
    // the server uses.
    test::ProcessGuard guard_;
    std::string base_;
};

TEST_F(ActiveRunsWithTheWebApp, CountsTheRunsItReportsInProgress) {
    EXPECT_EQ(fetch(), 0);

    const auto checkout = send("POST", "/api/runs", {{"title", "Checkout"}});
    ASSERT_TRUE(checkout.is_object());
    ASSERT_TRUE(send("POST", "/api/runs", {{"status", "queued"}}).is_object());
    EXPECT_EQ(fetch(), 2);

    ASSERT_TRUE(
        send("PATCH", "/api/runs/" + checkout["id"].get<std::string>(), {{"status", "passed"}})
            .is_object());
    // The finished run is still a tile, and no longer counts.
    const auto live = curl({base_ + "/api/runs/live"});
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(nlohmann::json::parse(*live)["tiles"].size(), 2u);
    EXPECT_EQ(fetch(), 1);
}

}  // namespace
}  // namespace halcyra

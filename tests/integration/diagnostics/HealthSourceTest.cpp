/*
 * Checks what the health fetch makes of each kind of answer, or of none, using a loopback HTTP
 * server in the test's own process. Most tests call fetch, which parses the page address and
 * blocks until the coroutine has ended on a private io_context. The cancellation test drives its
 * own io_context, because it has to act while the request is still in flight. Failures share one
 * shape, which expectFailed checks before a test looks at the particular description.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include <nlohmann/json.hpp>

#include "core/diagnostics/DiagnosticsSources.h"
#include "core/supervision/HealthProbe.h"
#include "integration/diagnostics/DiagnosticsTestSupport.h"
#include "support/Processes.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Sources = DiagnosticsSources;

SourceOutcome fetch(const std::string& page, Sources::Settings settings = {}) {
    return test::runToEnd(Sources::fetchHealth(Url::parse(page), std::move(settings)));
}

// The failed answer's text is a one-member JSON object holding the same
// description as the status.
void expectFailed(const SourceOutcome& outcome) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. It has to come first,
    // since substr(8) skips the 8 characters of "failed: " and would throw on a shorter status.
    ASSERT_THAT(outcome.status, StartsWith("failed: "));
    const auto description = outcome.status.substr(8);
    EXPECT_FALSE(description.empty());
    EXPECT_EQ(outcome.text, Sources::jsonError(description));
    EXPECT_EQ(nlohmann::json::parse(outcome.text), nlohmann::json({{"error", description}}));
    EXPECT_EQ(outcome.schemaVersion, std::nullopt);
}

// An error status is still an answer: 503 gives "HTTP 503", not "failed: ", and keeps its body and
// version. The byte 0xFF cannot occur in UTF-8, so the last row expects U+FFFD, the bytes EF BF
// BD, in its place.
TEST(HealthSource, AnyAnswerIsRecordedWithItsStatusAndSchemaVersion) {
    const struct {
        const char* name;
        int status;
        std::string body;
        std::string text;
        std::optional<std::int64_t> schemaVersion;
    } cases[] = {
        {"healthy", 200, R"({"ok":true,"db":{"schemaVersion":42}})",
         R"({"ok":true,"db":{"schemaVersion":42}})", 42},
        {"unavailable, still with a version", 503, R"({"ok":false,"db":{"schemaVersion":3}})",
         R"({"ok":false,"db":{"schemaVersion":3}})", 3},
        {"not JSON", 200, "<html>It works</html>", "<html>It works</html>", std::nullopt},
        {"JSON without db", 200, R"({"ok":true})", R"({"ok":true})", std::nullopt},
        {"empty body", 204, "", "", std::nullopt},
        {"ill-formed bytes", 500, "oops \xff", "oops \xEF\xBF\xBD", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LocalHttpServer server(
            [&](const std::string&) { return test::httpResponse(c.status, c.body); });
        // The page has a path, a query and a fragment, so a leftover of any of them would show in
        // the request line checked below.
        const auto outcome = fetch(server.base() + "/projects/demo?tab=runs#latest");
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.status, "HTTP " + std::to_string(c.status));
        EXPECT_EQ(outcome.schemaVersion, c.schemaVersion);
        // The endpoint replaces the page's own path and query.
        const auto requests = server.requests();
        // Guards requests[0], and also shows that one fetch sends exactly one request.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_THAT(requests[0], StartsWith("GET /api/health HTTP/1.1\r\n"));
    }
}

// A server that sends far more than any health answer: the request is abandoned
// once the limit is passed, and the archive records why instead of the body.
TEST(HealthSource, AnAnswerPastTheLimitIsAFailureNotABody) {
    // The padded body is still valid JSON with status 200, so only its size can make the fetch
    // fail.
    const std::string body =
        R"({"ok":true,"pad":")" + std::string(2 * HealthProbe::maxAnswerBytes, 'x') + R"("})";
    test::LocalHttpServer server([&](const std::string&) { return test::httpResponse(200, body); });
    const auto outcome = fetch(server.base());
    expectFailed(outcome);
    EXPECT_EQ(outcome.status, "failed: the answer is larger than 1 MiB");
}

TEST(HealthSource, WithoutAPageAddressTheServerWasNotRunning) {
    const auto outcome = test::runToEnd(Sources::fetchHealth(std::nullopt, {}));
    EXPECT_EQ(outcome, Sources::notRunning());
}

// The description comes from the system, so only "onnect" is matched, which fits both "Connect"
// and "connect".
TEST(HealthSource, RefusedConnectionIsAFailureWithTheSystemsDescription) {
    const auto outcome = fetch("http://127.0.0.1:" + std::to_string(test::closedPort()) + "/");
    expectFailed(outcome);
    EXPECT_THAT(outcome.status, HasSubstr("onnect"));
}

// The handler gives no response, so the 300 ms limit is what ends the wait.
TEST(HealthSource, ServerThatNeverAnswersFailsAtTheLimit) {
    test::LocalHttpServer silent([](const std::string&) { return std::nullopt; });
    Sources::Settings settings;
    settings.healthLimit = 300ms;
    const auto outcome = fetch(silent.base(), settings);
    expectFailed(outcome);
    EXPECT_THAT(outcome.status, HasSubstr("timed out"));
}

TEST(HealthSource, CancellingTheRequestEndsItAsFailed) {
    test::LocalHttpServer silent([](const std::string&) { return std::nullopt; });
    Sources::Settings settings;
    // Only the cancellation ends the request as cancelled; without it the limit
    // would, with another description.
    settings.healthLimit = 60s;

    // The completion handler writes to outcome and error by reference and is bound to the signal's
    // slot, so all of these must outlive the run of the context.
    asio::io_context context;
    asio::cancellation_signal cancel;
    std::optional<SourceOutcome> outcome;
    std::exception_ptr error;
    asio::co_spawn(
        context, Sources::fetchHealth(Url::parse(silent.base()), settings),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, SourceOutcome value) {
            error = e;
            outcome = std::move(value);
        }));
    // Starts the coroutine, which hands the request to the blocking pool.
    context.poll();
    // Waiting until the server has seen the request makes the cancellation hit a request in
    // flight, not one that has yet to start.
    ASSERT_TRUE(test::eventually([&] { return !silent.requests().empty(); }));
    // No thread is running the context at this point, so the emit cannot race with the coroutine's
    // use of the slot. The run that follows carries the coroutine to its completion handler.
    cancel.emit(asio::cancellation_type::terminal);
    context.run();

    // Cancellation comes back as an ordinary failed outcome, not as an exception.
    ASSERT_FALSE(error);
    ASSERT_TRUE(outcome.has_value());
    expectFailed(*outcome);
    EXPECT_EQ(outcome->status, "failed: the request was cancelled");
}

}  // namespace
}  // namespace halcyra

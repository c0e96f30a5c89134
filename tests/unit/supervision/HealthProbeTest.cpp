/*
 * Runs HealthProbe::waitUntilOk() against scripted answers instead of a server. Script supplies
 * one body or failure per attempt and records each URL, so the number of URLs is the number of
 * attempts. wait() runs the probe to its end on a private io_context and turns success or the
 * thrown error into an Outcome. A ready answer with a matching or absent pid ends the wait, one
 * with a different valid pid ends it as WrongServer, and other answers are retried until the time
 * limit. The last test uses a completion handler instead, to cancel the probe while it sleeps.
 */
#include "core/supervision/HealthProbe.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace halcyra {
namespace {

using namespace std::chrono_literals;

const std::string healthUrl = "http://127.0.0.1:31100/api/health";
constexpr std::int32_t serverPid = 4242;

// Answers fetches from a script: a body, or a thrown error when none. The last
// entry repeats once the script runs out.
struct Script {
    // Must hold at least one entry: answer() subtracts one from the size, which would wrap around
    // for an empty list.
    std::vector<std::optional<std::string>> answers;
    std::vector<std::string> urls;
};

// Both parameters are taken by value because a coroutine keeps its parameters in its own frame. A
// reference to the caller's string could dangle by the time the body runs.
asio::awaitable<std::string> answer(std::shared_ptr<Script> script, std::string url) {
    // The number of URLs recorded so far is the index of this attempt. With two answers the third
    // attempt gives min(2, 1) = 1, the last entry again.
    const std::size_t at = std::min(script->urls.size(), script->answers.size() - 1);
    // Recorded before the possible throw, so that failed attempts are counted too.
    script->urls.push_back(std::move(url));
    if (!script->answers[at]) {
        throw std::runtime_error("Connection refused.");
    }
    co_return *script->answers[at];
}

HealthProbe::Fetch fetchFrom(const std::shared_ptr<Script>& script) {
    return [script](const std::string& url) { return answer(script, url); };
}

// An Outcome starts as other, so a probe that ends with an unexpected error cannot pass for one of
// the three expected results.
enum class Kind { ready, timedOut, wrongServer, other };

struct Outcome {
    Kind kind = Kind::other;
    std::int32_t pid = 0;             // wrongServer
    HealthProbe::Duration elapsed{};  // timedOut
    std::string url;                  // timedOut, wrongServer
};

// Awaits the probe the way the supervisor does, telling the errors apart by type.
Outcome wait(std::shared_ptr<Script> script, std::optional<std::int32_t> expectPid,
             HealthProbe::Duration timeout, HealthProbe::Duration poll = 1ms) {
    // Created per call, so run() below returns once this one probe has ended. The coroutine refers
    // to locals of this function, which stay alive because run() blocks until then.
    asio::io_context context;
    Outcome outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            try {
                co_await HealthProbe::waitUntilOk(healthUrl, timeout, poll, expectPid,
                                                  fetchFrom(script), asio::use_awaitable);
                outcome.kind = Kind::ready;
            } catch (const HealthProbe::WrongServer& e) {
                outcome = {Kind::wrongServer, e.pid, {}, e.url};
            } catch (const HealthProbe::TimedOut& e) {
                outcome = {Kind::timedOut, 0, e.elapsed, e.url};
            } catch (...) {
                outcome.kind = Kind::other;
            }
        },
        asio::detached);
    context.run();
    return outcome;
}

// The limit of zero still allows one attempt, so each body is judged exactly once and a body that
// is not ready shows up as a timeout.
TEST(HealthProbe, DecidesEachBodyAfterOneAttempt) {
    struct Case {
        const char* body;
        Kind expected;
        std::int32_t reportedPid = 0;
    };
    // The pid has to be an integer that fits in 32 signed bits: 2147483647 is a foreign server,
    // while 2147483648, 7.0 and "7" make the answer not ready. A foreign pid counts only together
    // with ok being true. The lowest value is written as a subtraction because 2147483648 does not
    // fit an int literal.
    const Case cases[] = {
        {R"({"ok": true})", Kind::ready},
        {R"({"ok": true, "build": null})", Kind::ready},
        {R"({"ok": true, "build": {}})", Kind::ready},
        {R"({"ok": true, "build": {"pid": null}})", Kind::ready},
        {R"({"ok": true, "build": {"pid": 4242}})", Kind::ready},
        {R"({"ok": true, "build": {"pid": 4242, "sha": "abc"}, "db": {"schemaVersion": 7}})",
         Kind::ready},
        {R"({"ok": true, "build": {"pid": 7}})", Kind::wrongServer, 7},
        {R"({"ok": true, "build": {"pid": -1}})", Kind::wrongServer, -1},
        {R"({"ok": true, "build": {"pid": 2147483647}})", Kind::wrongServer, 2147483647},
        {R"({"ok": true, "build": {"pid": -2147483648}})", Kind::wrongServer, -2147483647 - 1},
        // Not ready: the probe keeps polling until its (here zero) time limit.
        {R"({"ok": false})", Kind::timedOut},
        {R"({"ok": false, "build": {"pid": 7}})", Kind::timedOut},
        {R"({})", Kind::timedOut},
        {R"({"ok": null})", Kind::timedOut},
        {R"({"ok": "true"})", Kind::timedOut},
        {R"({"ok": 1})", Kind::timedOut},
        {R"({"ok": true, "build": 5})", Kind::timedOut},
        {R"({"ok": true, "build": [4242]})", Kind::timedOut},
        {R"({"ok": true, "build": "4242"})", Kind::timedOut},
        {R"({"ok": true, "build": {"pid": "7"}})", Kind::timedOut},
        {R"({"ok": true, "build": {"pid": 7.0}})", Kind::timedOut},
        {R"({"ok": true, "build": {"pid": 7.5}})", Kind::timedOut},
        {R"({"ok": true, "build": {"pid": true}})", Kind::timedOut},
        {R"({"ok": true, "build": {"pid": 2147483648}})", Kind::timedOut},
        {R"({"ok": true, "build": {"pid": -2147483649}})", Kind::timedOut},
        {R"([{"ok": true}])", Kind::timedOut},
        {R"({"ok": true)", Kind::timedOut},
        {"<html>Bad Gateway</html>", Kind::timedOut},
        {"", Kind::timedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh script per case keeps the recorded URLs from adding up across cases.
        auto script = std::make_shared<Script>(Script{{c.body}, {}});
        const Outcome outcome = wait(script, serverPid, 0s);
        EXPECT_EQ(outcome.kind, c.expected);
        EXPECT_EQ(script->urls, std::vector<std::string>{healthUrl});
        if (c.expected == Kind::wrongServer) {
            EXPECT_EQ(outcome.pid, c.reportedPid);
            EXPECT_EQ(outcome.url, healthUrl);
        }
        if (c.expected == Kind::timedOut) {
            EXPECT_EQ(outcome.elapsed, 0s);
            EXPECT_EQ(outcome.url, healthUrl);
        }
    }
}

// The answer comes from outside: past the limit it is not healthy, whatever it says.
TEST(HealthProbe, AnAnswerLargerThanTheLimitIsNotReady) {
    const std::string head = R"({"ok": true, "pad": ")";
    const std::string tail = R"("})";
    // The padding fills what head and tail leave, so this body is exactly at the limit and the
    // next one is a single byte longer. Both are valid JSON reporting ready, so size alone
    // separates the results.
    const std::string atLimit =
        head + std::string(HealthProbe::maxAnswerBytes - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(atLimit.size(), HealthProbe::maxAnswerBytes);
    const std::string overLimit =
        head + std::string(atLimit.size() - head.size() - tail.size() + 1, 'x') + tail;
    auto fits = std::make_shared<Script>(Script{{atLimit}, {}});
    EXPECT_EQ(wait(fits, serverPid, 0s).kind, Kind::ready);
    auto tooLarge = std::make_shared<Script>(Script{{overLimit}, {}});
    EXPECT_EQ(wait(tooLarge, serverPid, 0s).kind, Kind::timedOut);
}

TEST(HealthProbe, WithoutAnExpectedIdAnyReadyAnswerCounts) {
    // The first body is judged WrongServer when pid 4242 is expected; with no expected pid it is
    // accepted.
    for (const char* body : {R"({"ok": true, "build": {"pid": 7}})", R"({"ok": true})"}) {
        SCOPED_TRACE(body);
        auto script = std::make_shared<Script>(Script{{body}, {}});
        EXPECT_EQ(wait(script, std::nullopt, 0s).kind, Kind::ready);
    }
}

TEST(HealthProbe, KeepsPollingThroughFailedAttemptsUntilReady) {
    // A failed fetch, a body that is not JSON and a not-ready answer from a foreign pid must each
    // lead to another attempt.
    auto script = std::make_shared<Script>(
        Script{{std::nullopt, "not json", R"({"ok": false, "build": {"pid": 7}})",
                R"({"ok": true, "build": {"pid": 4242}})"},
               {}});
    // The hour is not spent: with the default poll interval of 1 ms the fourth attempt succeeds
    // almost at once. The long limit rules out a timeout on a slow machine.
    EXPECT_EQ(wait(script, serverPid, 1h).kind, Kind::ready);
    EXPECT_EQ(script->urls, std::vector<std::string>(4, healthUrl));
}

TEST(HealthProbe, WrongServerEndsTheWaitAtOnce) {
    // The third answer would be accepted, so a probe that went on polling after the foreign pid
    // would end as ready with three attempts instead of two.
    auto script = std::make_shared<Script>(Script{
        {R"({"ok": false})", R"({"ok": true, "build": {"pid": 7}})", R"({"ok": true})"}, {}});
    const Outcome outcome = wait(script, serverPid, 1h);
    EXPECT_EQ(outcome.kind, Kind::wrongServer);
    EXPECT_EQ(outcome.pid, 7);
    EXPECT_EQ(script->urls.size(), 2u);
}

TEST(HealthProbe, TimedOutCarriesTheGivenLimit) {
    auto script = std::make_shared<Script>(Script{{std::nullopt}, {}});
    const Outcome outcome = wait(script, serverPid, 30ms, 5ms);
    EXPECT_EQ(outcome.kind, Kind::timedOut);
    // The error carries the limit it was given, not a measured time, so an exact comparison holds
    // even when the wait overruns.
    EXPECT_EQ(outcome.elapsed, 30ms);
    // The number of attempts within 30 ms depends on scheduling, so just the first one is
    // required.
    EXPECT_GE(script->urls.size(), 1u);
}

TEST(HealthProbe, ErrorsAreFinishedSentences) {
    // The limit is printed in seconds with one decimal, so 90s becomes "90.0 s".
    EXPECT_STREQ(HealthProbe::TimedOut(healthUrl, 90s).what(),
                 "The server at http://127.0.0.1:31100/api/health did not report ready within "
                 "90.0 s.");
    EXPECT_STREQ(HealthProbe::WrongServer(healthUrl, 7).what(),
                 "Another server (pid 7) answered at http://127.0.0.1:31100/api/health.");
}

TEST(HealthProbe, CancellingASleepEndsTheWaitWithItsError) {
    asio::io_context context;
    auto script = std::make_shared<Script>(Script{{R"({"ok": false})"}, {}});
    asio::cancellation_signal cancel;
    // Tells three states apart: empty while the handler has not been called, a null pointer for
    // success, and a set pointer for an error.
    std::optional<std::exception_ptr> result;
    HealthProbe::waitUntilOk(
        healthUrl, 1h, 1h, serverPid, fetchFrom(script),
        asio::bind_cancellation_slot(
            cancel.slot(),
            asio::bind_executor(context, [&](const std::exception_ptr& e) { result = e; })));
    // Runs the first attempt and leaves the probe asleep on its one-hour timer.
    context.poll();
    // One fetch and no result show that the probe is between attempts, so the cancellation below
    // hits the sleep and not a fetch.
    ASSERT_EQ(script->urls.size(), 1u);
    ASSERT_FALSE(result.has_value());

    // Emitted while no thread is running the context, so it cannot race with the probe's own
    // handlers.
    cancel.emit(asio::cancellation_type::terminal);
    // Can follow poll() without a restart, because the pending timer kept the context from running
    // out of work. It returns promptly, since the cancelled timer no longer waits out its hour.
    context.run();
    ASSERT_TRUE(result.has_value() && *result);
    try {
        std::rethrow_exception(*result);
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    } catch (...) {
        ADD_FAILURE() << "expected the sleep's error";
    }
    // Still one: the cancelled probe ended without another attempt.
    EXPECT_EQ(script->urls.size(), 1u);
}

}  // namespace
}  // namespace halcyra

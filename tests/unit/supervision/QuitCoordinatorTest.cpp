#include "core/supervision/QuitCoordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/platform/testing/ManualClock.h"
#include "support/CaseNames.h"
#include "support/Processes.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Outcome = QuitCoordinator::Outcome;
using Duration = MonotonicClock::Duration;

const std::string kForcing = "; force-stopping the app's own children (SIGTERM, then SIGKILL)";

// Completes when the manual clock reaches `at`; never, if it never does. The
// initiation captures only trivially destructible values: g++ 12 destroys the
// captures of an initiation awaited through use_awaitable twice.
asio::awaitable<void> sleepUntil(MonotonicClock& clock, MonotonicClock::TimePoint at) {
    // Suspends the awaiting coroutine and turns its continuation into a handler that takes no
    // arguments; calling that handler resumes the coroutine.
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&clock, at](auto handler) {
            // Must come before the move below, which empties the handler. With its own executor
            // passed along, the coroutine resumes where it was running.
            auto executor = asio::get_associated_executor(handler);
            // The handler is movable but not copyable and may be called once, so the alarm owns it
            // and calls it as an rvalue; that needs a mutable lambda.
            clock.schedule(executor, at,
                           [handler = std::move(handler)]() mutable { std::move(handler)(); });
        },
        asio::use_awaitable);
}

// A coordinator over a hand-driven io_context and a manual clock: every step runs
// when the test says, at the instant it says. Times are given from the test's start.
class QuitCoordinatorTest : public ::testing::Test {
protected:
    // How long the orderly stop takes; none: it never finishes.
    std::optional<Duration> stopTakes;
    // Makes the stop throw before it waits for anything.
    bool stopThrows = false;
    Duration forceStopTakes = 0s;
    // The process ids the force-stop reports as still running; empty means that no child is left.
    std::vector<int> survivors;

    asio::io_context context;
    testing::ManualClock clock;
    std::vector<std::string> lines;
    int stops = 0;
    // When each force-stop began, counted from the test's start; the size tells how many there
    // were.
    std::vector<Duration> forceStopsAt;
    std::vector<Outcome> outcomes;
    // Declared last, so it is destroyed first, while the context, the clock and the vectors its
    // callbacks use still exist.
    std::unique_ptr<QuitCoordinator> coordinator;

    // The arguments are the 8 s deadline and the 2 s a later request may cut it to. The callbacks
    // read the fixture's fields when they run, not here, so a test must set them before the stop
    // starts. Call this before request(), which dereferences the coordinator.
    QuitCoordinator& make() {
        coordinator = std::make_unique<QuitCoordinator>(
            8s, 2s, [this](const std::string& line) { lines.push_back(line); },
            [this]() -> asio::awaitable<void> {
                // Counted before the throw and the wait, so a failing or hanging stop counts too.
                ++stops;
                // In a coroutine the exception surfaces where the result is awaited, not where the
                // callback is called.
                if (stopThrows) throw std::runtime_error("supervisor gone");
                // The time counts from the start of the stop: begun at 0 s, 1200ms ends it at 1.2
                // s. No test reaches TimePoint::max(), so without a value the stop hangs forever.
                co_await sleepUntil(
                    clock, stopTakes ? clock.now() + *stopTakes : MonotonicClock::TimePoint::max());
            },
            [this]() -> asio::awaitable<std::vector<int>> {
                // Noted before the wait, so it is the beginning of the force-stop and not its end.
                forceStopsAt.push_back(sinceStart());
                co_await sleepUntil(clock, clock.now() + forceStopTakes);
                co_return survivors;
            },
            context.get_executor(), clock);
        return *coordinator;
    }

    Duration sinceStart() const { return clock.now() - clock.start(); }

    // Only queues the request. The outcome is added once the context has been run far enough, so a
    // test must call runTo() or drain() before it looks.
    void request(const std::string& reason) {
        coordinator->quit(reason, [this](Outcome outcome) { outcomes.push_back(outcome); });
    }

    void drain() { testing::drain(context); }

    // Moves the clock to `at`, letting every alarm due on the way act at its instant.
    void runTo(Duration at) { testing::runTo(context, clock, at); }
};

using test::caseName;
using test::PrintTo;

// One row of the table below. The using-declaration of PrintTo above puts it in the namespace of
// these case types, where googletest finds it by argument-dependent lookup when it prints a row.
struct SingleRequestCase {
    const char* name;
    std::optional<Duration> stopTakes;
    Duration forceStopTakes;
    std::vector<int> survivors;
    Outcome outcome;
    std::vector<std::string> lines;
};

class SingleRequest : public QuitCoordinatorTest,
                      public ::testing::WithParamInterface<SingleRequestCase> {};

TEST_P(SingleRequest, LogsEachStepAndEndsWithTheOutcome) {
    const auto& c = GetParam();
    stopTakes = c.stopTakes;
    forceStopTakes = c.forceStopTakes;
    survivors = c.survivors;
    make();

    request("quit");
    // Far beyond each deadline and duration in the table, so a surplus line, outcome or force-stop
    // would have shown up by then.
    runTo(60s);

    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    EXPECT_THAT(outcomes, ElementsAre(c.outcome));
    EXPECT_EQ(stops, 1);
    if (c.outcome == Outcome::stopped) {
        EXPECT_THAT(forceStopsAt, IsEmpty());
    } else {
        // The beginning does not depend on how long the force-stop takes. In the last case it
        // starts at 8 s and, after its 1.3 s, ends at 9.3 s, while the stop would have ended in
        // between, at 8.5 s.
        EXPECT_THAT(forceStopsAt, ElementsAre(Duration(8s)));
    }
    EXPECT_EQ(coordinator->requestCount(), 1);
}

// The rows cover a stop that ends before the deadline, one that never ends, with and without
// survivors, and one that ends too late. Durations are logged in seconds with one decimal, so
// 1200ms reads "1.2 s".
INSTANTIATE_TEST_SUITE_P(
    QuitCoordinator, SingleRequest,
    ::testing::Values(
        SingleRequestCase{"StopFinishesInTime",
                          1200ms,
                          0s,
                          {},
                          Outcome::stopped,
                          {"quit: quit requested; stopping the children (deadline 8.0 s)",
                           "stopped after 1.2 s"}},
        SingleRequestCase{"HangingStopIsForcedWithNoSurvivors",
                          std::nullopt,
                          0s,
                          {},
                          Outcome::forced,
                          {"quit: quit requested; stopping the children (deadline 8.0 s)",
                           "the stop did not finish after 8.0 s" + kForcing,
                           "forced after 8.0 s; no child is left"}},
        SingleRequestCase{"HangingStopIsForcedAndSurvivorsAreNamed",
                          std::nullopt,
                          0s,
                          {12, 34},
                          Outcome::forced,
                          {"quit: quit requested; stopping the children (deadline 8.0 s)",
                           "the stop did not finish after 8.0 s" + kForcing,
                           "forced after 8.0 s, but 12, 34 still run"}},
        // The last line measures the time again after the force-stop, and the stop
        // finishing meanwhile is not read.
        SingleRequestCase{"StopFinishingDuringTheForceStopIsIgnored",
                          8500ms,
                          1300ms,
                          {},
                          Outcome::forced,
                          {"quit: quit requested; stopping the children (deadline 8.0 s)",
                           "the stop did not finish after 8.0 s" + kForcing,
                           "forced after 9.3 s; no child is left"}}),
    caseName<SingleRequestCase>);

// The later requests are given from the test's start, in ascending order, because the clock is run
// to each in turn.
struct LaterRequestCase {
    const char* name;
    std::vector<Duration> laterRequestsAt;
    std::optional<Duration> stopTakes;
    std::vector<std::string> lines;
    Outcome outcome;
};

class LaterRequests : public QuitCoordinatorTest,
                      public ::testing::WithParamInterface<LaterRequestCase> {};

TEST_P(LaterRequests, CanOnlyBringTheDeadlineCloserAndAllShareTheOutcome) {
    const auto& c = GetParam();
    stopTakes = c.stopTakes;
    make();

    request("quit");
    // The clock first reaches the instant and then the request is queued, so the next runTo()
    // takes it at that same instant: a request at 3 s counts its 2 s from there.
    for (const auto at : c.laterRequestsAt) {
        runTo(at);
        request("SIGTERM");
    }
    runTo(60s);

    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    // One outcome for each later request plus one for the first.
    EXPECT_EQ(outcomes, std::vector<Outcome>(c.laterRequestsAt.size() + 1, c.outcome));
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(forceStopsAt.size(), c.outcome == Outcome::forced ? 1u : 0u);
}

// A later request sets the deadline to the earlier of the current one and its own time plus 2 s.
// At 3 s that is 5 s, sooner than 8 s, so it moves; at 7 s it would be 9 s, so the 8 s stay. A
// stop that ends at 4 s beats the shortened deadline of 5 s.
INSTANTIATE_TEST_SUITE_P(
    QuitCoordinator, LaterRequests,
    ::testing::Values(
        LaterRequestCase{
            "SecondRequestEarlyForcesTwoSecondsLater",
            {3s},
            std::nullopt,
            {"quit: quit requested; stopping the children (deadline 8.0 s)",
             "SIGTERM: quit requested again (request 2) while stopping; forcing it in 2.0 s "
             "at most",
             "the stop did not finish after 5.0 s" + kForcing,
             "forced after 5.0 s; no child is left"},
            Outcome::forced},
        LaterRequestCase{
            "SecondRequestLateKeepsTheDeadline",
            {7s},
            std::nullopt,
            {"quit: quit requested; stopping the children (deadline 8.0 s)",
             "SIGTERM: quit requested again (request 2) while stopping; the deadline stays",
             "the stop did not finish after 8.0 s" + kForcing,
             "forced after 8.0 s; no child is left"},
            Outcome::forced},
        // The third request would put the deadline at 6 s, later than the 5 s the
        // second one set.
        LaterRequestCase{
            "DeadlineNeverMovesLater",
            {3s, 4s},
            std::nullopt,
            {"quit: quit requested; stopping the children (deadline 8.0 s)",
             "SIGTERM: quit requested again (request 2) while stopping; forcing it in 2.0 s "
             "at most",
             "SIGTERM: quit requested again (request 3) while stopping; the deadline stays",
             "the stop did not finish after 5.0 s" + kForcing,
             "forced after 5.0 s; no child is left"},
            Outcome::forced},
        // The re-armed deadline is cancelled with the stop: nothing fires at 5 s.
        LaterRequestCase{
            "StopFinishingAfterAShortenedDeadlineWasSet",
            {3s},
            4s,
            {"quit: quit requested; stopping the children (deadline 8.0 s)",
             "SIGTERM: quit requested again (request 2) while stopping; forcing it in 2.0 s "
             "at most",
             "stopped after 4.0 s"},
            Outcome::stopped}),
    caseName<LaterRequestCase>);

TEST_F(QuitCoordinatorTest, RequestBeforeTheRunStartsIsTakenInOrder) {
    // Two requests posted back to back, before the context runs at all.
    make();
    request("quit");
    request("SIGINT");
    EXPECT_EQ(coordinator->requestCount(), 0);  // not taken until their steps run
    runTo(1s);
    EXPECT_EQ(coordinator->requestCount(), 2);
    // Counted from 0 s, the second request's own 2 s would come before the 8 s, yet the deadline
    // stays: both requests are taken before the run has armed its deadline, so there is none to
    // shorten.
    EXPECT_THAT(lines, ElementsAre("quit: quit requested; stopping the children (deadline 8.0 s)",
                                   "SIGINT: quit requested again (request 2) while stopping; the "
                                   "deadline stays"));
}

struct AfterOutcomeCase {
    const char* name;
    std::optional<Duration> stopTakes;
    // Must lie after the outcome: 1.5 s follows the stop at 1.2 s, and 10 s follows the forced end
    // at 8 s.
    Duration requestAt;
    std::string againLine;
    Outcome outcome;
};

class RequestAfterTheOutcome : public QuitCoordinatorTest,
                               public ::testing::WithParamInterface<AfterOutcomeCase> {};

TEST_P(RequestAfterTheOutcome, ReceivesTheStoredOutcomeAtOnce) {
    const auto& c = GetParam();
    stopTakes = c.stopTakes;
    make();
    request("quit");
    runTo(c.requestAt);
    // Makes sure the run is over; otherwise the next request would join a run in progress, which
    // LaterRequests covers.
    ASSERT_EQ(outcomes.size(), 1u);
    const auto linesBefore = lines.size();

    request("SIGINT");
    drain();  // no time passes
    // The second outcome comes from storage: it arrives without the clock moving, and the counts
    // below show that neither callback ran again.
    EXPECT_THAT(outcomes, ElementsAre(c.outcome, c.outcome));
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), c.againLine);

    // Whatever the shortening step re-armed fires into a stream nobody reads.
    runTo(60s);
    EXPECT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(forceStopsAt.size(), c.outcome == Outcome::forced ? 1u : 0u);
}

// The shortening rule compares times even though the run is over: 1.5 s + 2 s is 3.5 s, before 8
// s, so the first row logs a new deadline; 10 s + 2 s is 12 s, after 8 s, so the second keeps the
// old one.
INSTANTIATE_TEST_SUITE_P(
    QuitCoordinator, RequestAfterTheOutcome,
    ::testing::Values(
        // The finished run's deadline (8 s) is still ahead, so the step re-arms a timer
        // as designed, and says so, although nothing is left to force.
        AfterOutcomeCase{"AfterAStop", 1200ms, 1500ms,
                         "SIGINT: quit requested again (request 2) while stopping; forcing it in "
                         "2.0 s at most",
                         Outcome::stopped},
        AfterOutcomeCase{
            "AfterAForcedStop", std::nullopt, 10s,
            "SIGINT: quit requested again (request 2) while stopping; the deadline stays",
            Outcome::forced}),
    caseName<AfterOutcomeCase>);

// A stop that fails at 0 s does not count as finished. The run still waits out the full 8 s before
// forcing, the requester gets its outcome as usual, and the exception's text appears in no log
// line.
TEST_F(QuitCoordinatorTest, ThrowingStopIsForcedAtTheDeadline) {
    stopThrows = true;
    make();
    request("quit");
    runTo(60s);
    EXPECT_THAT(lines, ElementsAre("quit: quit requested; stopping the children (deadline 8.0 s)",
                                   "the stop did not finish after 8.0 s" + kForcing,
                                   "forced after 8.0 s; no child is left"));
    EXPECT_THAT(outcomes, ElementsAre(Outcome::forced));
}

TEST_F(QuitCoordinatorTest, CoroutineCallersAwaitTheOutcome) {
    stopTakes = 1200ms;
    make();
    std::vector<std::pair<std::string, Outcome>> received;
    // The coroutines start when the context runs, after this loop has ended, so each lambda needs
    // its own copy of reason; co_spawn keeps the lambda alive as long as its coroutine.
    for (const std::string reason : {"quit", "SIGTERM"}) {
        asio::co_spawn(
            context,
            [&, reason]() -> asio::awaitable<void> {
                const auto outcome = co_await coordinator->quit(reason, asio::use_awaitable);
                received.emplace_back(reason, outcome);
            },
            asio::detached);
    }
    runTo(1s);
    EXPECT_THAT(received, IsEmpty());
    // The stop ends at 1.2 s, between the two checks, and both waiting coroutines resume in the
    // order of their requests.
    runTo(2s);
    EXPECT_THAT(received, ElementsAre(std::pair{std::string("quit"), Outcome::stopped},
                                      std::pair{std::string("SIGTERM"), Outcome::stopped}));
}

TEST(QuitCoordinatorThreads, RequestsFromManyThreadsShareOneRun) {
    constexpr int kCallers = 8;
    asio::io_context context;
    // run() returns as soon as the context has no work left. The guard keeps the runner threads
    // inside it until the reset below, even before the first request is queued.
    auto work = asio::make_work_guard(context);
    testing::ManualClock clock;
    // Guards lines and outcomes, which the callbacks may change from different runner threads; the
    // two counters are atomic instead.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<Outcome> outcomes;
    std::atomic<int> stops{0};
    std::atomic<int> forceStops{0};

    QuitCoordinator coordinator(
        8s, 2s,
        [&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        },
        [&]() -> asio::awaitable<void> {
            ++stops;
            // A fixed instant rather than a time from now, so the end does not depend on when a
            // runner gets to this line.
            co_await sleepUntil(clock, clock.start() + 1200ms);
        },
        [&]() -> asio::awaitable<std::vector<int>> {
            ++forceStops;
            co_return std::vector<int>{};
        },
        context.get_executor(), clock);

    std::vector<std::thread> runners;
    // With three threads in one context, handlers can really run at the same time, so the single
    // run and the gapless request numbers have to come from the coordinator itself.
    for (int i = 0; i < 3; ++i) runners.emplace_back([&] { context.run(); });

    // Holds each caller until all eight have arrived, so the requests come as close together as
    // possible.
    std::latch go(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            go.arrive_and_wait();
            // The handler may run on a runner thread after this caller has ended. It may refer to
            // the mutex and the vector because they belong to the test and outlive the runners.
            coordinator.quit("caller " + std::to_string(i), [&](Outcome outcome) {
                std::lock_guard lock(mutex);
                outcomes.push_back(outcome);
            });
        });
    }
    // After the joins each quit() call has returned, but its request may still be queued, which is
    // why the request count is polled next.
    for (auto& caller : callers) caller.join();

    // The clock stays at the start until every request has been taken and the run has
    // begun, so that no request arrives after the outcome and the stop starts at 0 s.
    EXPECT_TRUE(test::eventually(
        [&] { return coordinator.requestCount() == kCallers && stops.load() == 1; }));
    // The stop raises its counter before it sets its alarm, so the first advance may come too
    // early. Each poll therefore moves the clock to the same instant again until all outcomes are
    // in.
    EXPECT_TRUE(test::eventually([&] {
        clock.advanceTo(clock.start() + 1200ms);
        std::lock_guard lock(mutex);
        return outcomes.size() == kCallers;
    }));
    work.reset();
    context.stop();
    for (auto& runner : runners) runner.join();

    // From here on no other thread is left, so the vectors are read without the lock.
    EXPECT_EQ(outcomes, std::vector<Outcome>(kCallers, Outcome::stopped));
    EXPECT_EQ(stops.load(), 1);
    EXPECT_EQ(forceStops.load(), 0);
    // One first-request line, one "again" line for each of requests 2..8, one result.
    ASSERT_EQ(lines.size(), kCallers + 1u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(": quit requested; stopping the children "
                                              "(deadline 8.0 s)"));
    // Requests taken before the run armed its deadline keep it; the first one after
    // moves it to 2 s from now, and the rest find it sooner than their own.
    int shortened = 0;
    // Which caller gets which number is open, but the lines follow the numbers: request 1 is at
    // index 0, request 8 at index 7, and the result at index 8.
    for (int number = 2; number <= kCallers; ++number) {
        const auto& line = lines[number - 1];
        EXPECT_THAT(line, ::testing::HasSubstr(": quit requested again (request " +
                                               std::to_string(number) + ") while stopping; "));
        if (line.ends_with("; forcing it in 2.0 s at most")) {
            ++shortened;
        } else {
            EXPECT_THAT(line, ::testing::EndsWith("; the deadline stays"));
        }
    }
    // None is possible too, if all the requests were taken before the deadline was armed.
    EXPECT_LE(shortened, 1);
    EXPECT_EQ(lines.back(), "stopped after 1.2 s");
}

TEST(QuitCoordinatorOutcome, RawValuesRoundTripAndOtherTextsAreNone) {
    for (const auto outcome : {Outcome::stopped, Outcome::forced}) {
        EXPECT_EQ(outcomeFromRawValue(rawValue(outcome)), outcome);
    }
    EXPECT_EQ(rawValue(Outcome::stopped), "stopped");
    EXPECT_EQ(rawValue(Outcome::forced), "forced");
    // Near misses: an empty text, a capital letter, a trailing blank and an unknown word. The
    // match is exact, without trimming or ignoring case.
    for (const std::string_view other : {"", "Stopped", "forced ", "killed"}) {
        EXPECT_EQ(outcomeFromRawValue(other), std::nullopt) << other;
    }
}

}  // namespace
}  // namespace halcyra

/*
 * Checks that several competing ways out end the process at most once, and that work registered
 * with beforeExit() is done first. A plain exit() posts one task to the main queue and a delayed
 * one to the fallback queue; whichever runs first does the owed work, logs and calls the exit
 * function, and the other finds the gate taken. claim() takes the gate without exiting, and its
 * caller then runs the owed work through runBeforeExit(). ManualQueues lets a test pick the order
 * by hand, while the last two tests use real threads.
 */
#include "core/supervision/ExitGate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/platform/Pools.h"
#include "support/Processes.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Queues that run only when the test says so, so every interleaving is chosen.
struct ManualQueues {
    std::vector<UniqueFunction> main;
    // The delay is recorded for inspection but not waited for; runFallback() treats each entry as
    // due.
    std::vector<std::pair<ExitGate::Duration, UniqueFunction>> fallback;
    std::vector<std::string> lines;
    std::vector<int> exits;

    // The gate's callbacks point back to this object, so it must outlive the gate and stay in
    // place. The 2s is the delay that a plain exit() gives its fallback task.
    ExitGate makeGate() {
        return ExitGate([this](UniqueFunction task) { main.push_back(std::move(task)); },
                        [this](ExitGate::Duration delay, UniqueFunction task) {
                            fallback.emplace_back(delay, std::move(task));
                        },
                        2s, [this](int status) { exits.push_back(status); });
    }
    // Writes to the same list that some tests also use for their owed work, which lets one
    // comparison check the order of both.
    ExitGate::Log log() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
    void runMain() {
        // The tasks are taken out before they run because a task may post new ones. Those land in
        // the emptied list and wait for the next call, instead of growing a vector that is being
        // iterated.
        auto tasks = std::move(main);
        main.clear();
        for (auto& task : tasks) task();
    }
    void runFallback() {
        // Taken out first here as well: a watchdog task posts a further fallback task, so a test
        // needs a second call to reach it.
        auto tasks = std::move(fallback);
        fallback.clear();
        for (auto& entry : tasks) entry.second();
    }
};

TEST(ExitGate, TwoExitsEndTheProcessOnceFromTheMainThread) {
    ManualQueues queues;
    auto gate = queues.makeGate();
    gate.exit(0, queues.log());
    gate.exit(0, queues.log());
    // Each call posts its own pair of tasks; that there is one exit is decided when they run, not
    // when they are posted.
    ASSERT_EQ(queues.fallback.size(), 2u);
    EXPECT_EQ(queues.fallback[0].first, ExitGate::Duration(2s));
    queues.runMain();
    queues.runFallback();
    EXPECT_THAT(queues.lines, ElementsAre("exit(0) on the main thread"));
    EXPECT_THAT(queues.exits, ElementsAre(0));
}

TEST(ExitGate, BackgroundThreadExitsWhenTheMainThreadIsBlocked) {
    ManualQueues queues;
    auto gate = queues.makeGate();
    gate.exit(3, queues.log());
    queues.runFallback();
    queues.runMain();  // the main thread comes back too late
    EXPECT_THAT(
        queues.lines,
        ElementsAre("exit(3) from a background thread: the main thread did not take it in time"));
    EXPECT_THAT(queues.exits, ElementsAre(3));
}

TEST(ExitGate, ClaimedGateNeitherLogsNorExits) {
    ManualQueues queues;
    auto gate = queues.makeGate();
    // The first claim succeeds and the second reports that the gate is already taken.
    EXPECT_TRUE(gate.claim());
    EXPECT_FALSE(gate.claim());
    gate.exit(0, queues.log());
    gate.exit(0, 20s, queues.log());
    queues.runMain();
    queues.runFallback();
    // Run twice because a watchdog that wrongly went ahead would post its own fallback exit, which
    // a single round would leave unseen.
    queues.runFallback();
    EXPECT_THAT(queues.lines, IsEmpty());
    EXPECT_THAT(queues.exits, IsEmpty());
}

TEST(ExitGate, WatchdogLogsThenExitsOnce) {
    ManualQueues queues;
    auto gate = queues.makeGate();
    // The extra 400 microseconds are dropped from the delay, since it is handed on in whole
    // milliseconds.
    gate.exit(0, 20s + 400us, queues.log());
    ASSERT_EQ(queues.fallback.size(), 1u);
    EXPECT_EQ(queues.fallback[0].first, ExitGate::Duration(20s));  // whole milliseconds
    // Fires the watchdog, which logs and then goes through the ordinary exit. That posts a main
    // task, which wins in the next step, and a fallback task, which then finds nothing to do.
    queues.runFallback();
    queues.runMain();
    queues.runFallback();
    EXPECT_THAT(queues.lines,
                ElementsAre("still running 20.0 s after the quit was requested; exiting",
                            "exit(0) on the main thread"));
    EXPECT_THAT(queues.exits, ElementsAre(0));
}

// The work the process owes runs once, in order, before the winner's exit line,
// whichever way out wins; later ways out find nothing left to run.
TEST(ExitGate, WorkBeforeExitRunsOnceForWhicheverWayOutWins) {
    for (const bool mainThreadWins : {true, false}) {
        ManualQueues queues;
        auto gate = queues.makeGate();
        gate.beforeExit([&] { queues.lines.push_back("children stopped"); });
        gate.beforeExit([&] {
            queues.lines.push_back("update installed");
            // The exception must stay inside the gate: the action after it still runs and so does
            // the exit.
            throw std::runtime_error("a failing action");
        });
        gate.beforeExit([&] { queues.lines.push_back("after a failure"); });
        gate.exit(0, queues.log());
        if (mainThreadWins) {
            queues.runMain();
            queues.runFallback();
        } else {
            queues.runFallback();
            queues.runMain();
        }
        // The exit function here returns, so the gate can be used after its exit. The work is not
        // repeated, and an action registered this late is not run even by another call.
        gate.runBeforeExit();
        gate.beforeExit([&] { queues.lines.push_back("too late"); });
        gate.runBeforeExit();

        EXPECT_THAT(queues.lines,
                    ElementsAre("children stopped", "update installed", "after a failure",
                                mainThreadWins ? "exit(0) on the main thread"
                                               : "exit(0) from a background thread: the main "
                                                 "thread did not take it in time"));
        EXPECT_THAT(queues.exits, ElementsAre(0));
    }
}

TEST(ExitGate, WorkBeforeExitAlsoRunsForAnExitTheFrameworkPerforms) {
    ManualQueues queues;
    auto gate = queues.makeGate();
    int runs = 0;
    gate.beforeExit([&] { ++runs; });
    // Stands for an exit that someone else performs: after the claim, the caller runs the work
    // itself, and the later exit() must neither repeat it nor end the process.
    ASSERT_TRUE(gate.claim());
    gate.runBeforeExit();
    gate.exit(0, queues.log());
    queues.runMain();
    queues.runFallback();
    EXPECT_EQ(runs, 1);
    EXPECT_THAT(queues.exits, IsEmpty());
}

// A second way out that arrives while the work runs on another thread waits for it,
// so the process cannot end in the middle of an install.
TEST(ExitGate, ASecondCallerWaitsUntilTheWorkHasFinished) {
    ManualQueues queues;
    auto gate = queues.makeGate();
    // The two promises hold the work at a known point: started tells that it has begun, and
    // release lets it end.
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    gate.beforeExit([&] {
        started.set_value();
        release.get_future().wait();
        finished = true;
    });
    std::thread first([&] { gate.runBeforeExit(); });
    // Without this wait the second thread could arrive first and run the work itself, and the test
    // would no longer show a caller waiting for another.
    started.get_future().wait();
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        gate.runBeforeExit();
        secondReturned = true;
        EXPECT_TRUE(finished.load());
    });
    // The second caller has nothing to return on but the first one's end.
    std::this_thread::sleep_for(50ms);
    // The pause gives a caller that does not wait time to return and be noticed. A slow start of
    // the second thread cannot fail this check, as the flag then stays false too.
    EXPECT_FALSE(secondReturned.load());
    release.set_value();
    first.join();
    second.join();
    EXPECT_TRUE(secondReturned.load());
}

TEST(ExitGate, RacingCallersOnRealThreadsExitExactlyOnce) {
    std::atomic<int> exits{0};
    std::mutex linesMutex;
    std::vector<std::string> lines;
    // Raised before a task is handed over and lowered after it has run, so once the callers are
    // joined, zero means that every posted task is finished.
    std::atomic<int> pendingTasks{0};
    ExitGate gate(
        // A "main thread" that is busy: its tasks run on a thread of their own.
        [&](UniqueFunction task) {
            ++pendingTasks;
            std::thread([&, task = std::move(task)]() mutable {
                task();
                --pendingTasks;
            }).detach();
        },
        [&](ExitGate::Duration delay, UniqueFunction task) {
            ++pendingTasks;
            // The handler holds a reference to its own timer. Otherwise the timer would be
            // destroyed on leaving this function, which cancels the wait and runs the task early.
            auto timer = std::make_shared<asio::steady_timer>(sharedPool().context(), delay);
            timer->async_wait([&, timer, task = std::move(task)](const std::error_code&) mutable {
                task();
                --pendingTasks;
            });
        },
        1ms, [&](int) { ++exits; });

    std::vector<std::thread> callers;
    // Sixteen callers post 32 tasks, and with a delay of 1 ms either kind may come first.
    for (int i = 0; i < 16; ++i) {
        callers.emplace_back([&] {
            gate.exit(0, [&](const std::string& line) {
                std::lock_guard lock(linesMutex);
                lines.push_back(line);
            });
        });
    }
    for (auto& caller : callers) caller.join();
    // The detached threads and timer handlers refer to local variables of this test, so they have
    // to finish before it returns.
    ASSERT_TRUE(test::eventually([&] { return pendingTasks.load() == 0; }));
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace halcyra

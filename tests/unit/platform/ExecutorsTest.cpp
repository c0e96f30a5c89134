/*
 * Checks how work moves between the GLib main thread, strands on the shared pool and the blocking
 * pool. In the fixture tests the test thread plays the main thread, and posted work runs only
 * while runUntil iterates the private context. Coroutines report back through futures or captured
 * variables, and waits on other threads have time limits so that a lost wake-up fails the test.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"

namespace halcyra {
namespace {

// A private GLib context standing in for the application's main loop.
class MainLoopFixture : public ::testing::Test {
protected:
    // The context is declared before main_, so it already exists when main_ is built from it.
    // Swapping the two members would pass an uninitialised pointer.
    MainLoopFixture() : context_(g_main_context_new()), main_(context_) {
        g_main_context_push_thread_default(context_);
    }
    ~MainLoopFixture() override {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Iterates the context until `done` or a generous limit (a hang fails, not blocks).
    template <typename Done>
    bool runUntil(Done done) {
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (!done()) {
            if (g_get_monotonic_time() > deadline) return false;
            // FALSE makes the call return at once when nothing is ready. A blocking iteration
            // could sleep past the deadline without checking it.
            g_main_context_iteration(context_, FALSE);
            std::this_thread::yield();
        }
        return true;
    }

    GMainContext* context_;
    MainThread main_;
};

TEST_F(MainLoopFixture, PostedTasksRunOnTheMainThreadInOrderAndNeverInline) {
    std::vector<int> order;
    main_.post([&] { order.push_back(1); });
    // Posting from the main thread itself must still defer the task, so nothing has run before the
    // context is iterated.
    EXPECT_TRUE(order.empty());

    std::thread other([&] {
        for (int i = 2; i <= 50; ++i) {
            // The loop variable is copied because the task runs after its iteration has ended; a
            // reference would dangle.
            main_.post([&, i] {
                EXPECT_TRUE(main_.isCurrent());
                order.push_back(i);
            });
        }
    });
    // Joining first puts all 49 tasks in the queue before any runs. The order vector needs no
    // lock, since only the thread iterating the context touches it.
    other.join();
    ASSERT_TRUE(runUntil([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i + 1);
}

TEST_F(MainLoopFixture, CoroutineHopsFromAStrandToTheMainThreadAndBack) {
    SharedPool pool(2);
    auto strand = asio::make_strand(pool.executor());
    std::atomic<bool> onMain{false};
    std::atomic<bool> backOnPool{false};

    auto done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            co_await onMainThread(main_, asio::use_awaitable);
            onMain = main_.isCurrent();
            // With no executor given, post uses the one tied to the coroutine, which is the strand
            // it was spawned on. This is what takes it off the main thread again.
            co_await asio::post(asio::use_awaitable);
            backOnPool = !main_.isCurrent() && strand.running_in_this_thread();
        },
        asio::use_future);
    // The hop completes only while this thread iterates the context, so waiting on the future
    // first would time out. Once onMain is set, the rest needs only the pool and a plain wait is
    // enough.
    ASSERT_TRUE(runUntil([&] { return onMain.load(); }));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Rethrows an exception that escaped the coroutine, which would otherwise go unnoticed.
    done.get();
    EXPECT_TRUE(backOnPool);
}

TEST_F(MainLoopFixture, CoroutinesCanBeSpawnedOnTheMainThreadExecutor) {
    // A plain bool is enough, as the coroutine runs on this same thread inside runUntil.
    bool ran = false;
    asio::co_spawn(
        main_.executor(),
        [&]() -> asio::awaitable<void> {
            EXPECT_TRUE(main_.isCurrent());
            ran = true;
            co_return;
        },
        asio::detached);
    ASSERT_TRUE(runUntil([&] { return ran; }));
}

TEST(BlockingPool, RunBlockingResumesOnTheCallersStrandWithResultOrException) {
    SharedPool shared(2);
    BlockingPool blocking(2);
    auto strand = asio::make_strand(shared.executor());

    auto future = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::pair<int, bool>> {
            const auto callerThread = std::this_thread::get_id();
            std::thread::id workerThread;
            int value = co_await runBlocking(
                blocking,
                [&] {
                    workerThread = std::this_thread::get_id();
                    return 42;
                },
                asio::use_awaitable);
            // The work ran on another thread, yet the coroutine is back on its strand after the
            // await. State guarded by the strand can therefore be used again without a lock.
            EXPECT_NE(workerThread, callerThread);
            EXPECT_TRUE(strand.running_in_this_thread());
            bool threw = false;
            try {
                // The exception crosses from the worker to the awaiting coroutine with its type
                // and message intact, so an ordinary catch works.
                co_await runBlocking(
                    blocking, []() -> int { throw std::runtime_error("tool failed"); },
                    asio::use_awaitable);
            } catch (const std::runtime_error& error) {
                threw = std::string(error.what()) == "tool failed";
            }
            // Covers a callable without a result, where the await yields no value.
            co_await runBlocking(
                blocking, [] {}, asio::use_awaitable);
            co_return std::pair{value, threw};
        },
        asio::use_future);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), (std::pair{42, true}));
}

TEST(Pools, ProcessPoolsAreSingletons) {
    EXPECT_EQ(&sharedPool(), &sharedPool());
    EXPECT_EQ(&blockingPool(), &blockingPool());
    // The lambda's result travels through the future, which shows that the shared pool really runs
    // work and not just that it has a stable address.
    auto value = asio::post(sharedPool().executor(), asio::use_future([] { return 7; }));
    EXPECT_EQ(value.get(), 7);
}

}  // namespace
}  // namespace halcyra

#include "core/dictation/DecodingThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// Jobs from several threads at once all run on the one thread, never the poster's,
// each poster's in the order it posted them.
TEST(DecodingThread, RunsEveryJobOnItsOwnThreadInEachPostersOrder) {
    struct Ran {
        int poster;
        int index;
        std::thread::id thread;
        bool runsHere;
    };
    std::vector<Ran> ran;  // touched by the jobs only, read after the thread ended
    std::vector<std::thread::id> posters;
    constexpr int kPosters = 4;
    constexpr int kJobs = 200;
    {
        DecodingThread decoding;
        std::vector<std::thread> threads;
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        for (int p = 0; p < kPosters; ++p) {
            threads.emplace_back([&, p] {
                started.wait();
                for (int i = 0; i < kJobs; ++i) {
                    decoding.post([&ran, p, i] {
                        ran.push_back(
                            {p, i, std::this_thread::get_id(), DecodingThread::runsHere()});
                    });
                }
            });
            posters.push_back(threads.back().get_id());
        }
        go.set_value();
        for (auto& thread : threads) thread.join();
        EXPECT_FALSE(DecodingThread::runsHere());
        EXPECT_FALSE(decoding.isCurrent());
    }  // the jobs already posted run before the destructor returns

    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kPosters * kJobs));
    std::vector<int> next(kPosters, 0);
    for (const auto& job : ran) {
        EXPECT_EQ(job.thread, ran.front().thread);
        EXPECT_TRUE(job.runsHere);
        EXPECT_EQ(job.index, next[job.poster]++) << "poster " << job.poster;
    }
    for (const auto& poster : posters) EXPECT_NE(ran.front().thread, poster);
}

// Once it shuts down nothing runs any more: jobs waiting for their time and jobs
// posted afterwards, also through an executor that outlived it, are dropped, and
// what they hold is let go. Jobs already queued still run.
TEST(DecodingThread, RunsNothingAfterItsShutdown) {
    int queuedRan = 0;
    int droppedRan = 0;
    auto heldByWaiting = std::make_shared<int>(0);
    auto heldByLate = std::make_shared<int>(0);
    auto heldByStale = std::make_shared<int>(0);
    std::weak_ptr<int> waiting = heldByWaiting, late = heldByLate, stale = heldByStale;
    std::optional<DecodingThread::Executor> executor;
    {
        DecodingThread decoding;
        executor = decoding.executor();
        decoding.postAfter(1h, [&droppedRan, held = std::move(heldByWaiting)] { ++droppedRan; });
        for (int i = 0; i < 50; ++i) decoding.post([&queuedRan] { ++queuedRan; });
        decoding.shutdown();
        decoding.post([&droppedRan, held = std::move(heldByLate)] { ++droppedRan; });
    }
    executor->execute([&droppedRan, held = std::move(heldByStale)] { ++droppedRan; });

    EXPECT_EQ(queuedRan, 50);
    EXPECT_EQ(droppedRan, 0);
    EXPECT_TRUE(waiting.expired());
    EXPECT_TRUE(late.expired());
    EXPECT_TRUE(stale.expired());
}

// The last owner may let go inside one of the thread's own jobs: the thread cannot
// wait for itself, so it ends on its own after the jobs already queued.
TEST(DecodingThread, EndsOnItsOwnWhenItsLastOwnerLetsGoOnIt) {
    auto decoding = std::make_shared<DecodingThread>();
    std::promise<void> letGo;
    std::promise<bool> after;
    auto ranAfter = after.get_future();
    std::weak_ptr<DecodingThread> gone = decoding;
    // Holds on until the test has let go, so that its own release is the last.
    decoding->post([last = decoding, released = letGo.get_future()] { released.wait(); });
    decoding->post(
        [&after, gone] { after.set_value(gone.expired() && DecodingThread::runsHere()); });
    decoding.reset();
    letGo.set_value();
    ASSERT_EQ(ranAfter.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(ranAfter.get());
}

}  // namespace
}  // namespace halcyra

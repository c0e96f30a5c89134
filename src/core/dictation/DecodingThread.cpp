/*
 * Runs a worker loop over two queues, one of jobs ready to run and one ordered by due time, both
 * guarded by the mutex in a State that the thread, its owner and the executors share. Every post
 * goes through enqueue, which files the job and wakes the loop. The loop moves due jobs to the
 * ready queue, takes one and runs it with the lock released, so a job may post further jobs.
 * Shutdown sets a flag under the same mutex, and the loop ends once the ready queue is empty.
 */
#include "core/dictation/DecodingThread.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

namespace halcyra {

struct DecodingThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<UniqueFunction> ready;
    // Equal times keep their posting order.
    std::multimap<Clock::time_point, UniqueFunction> later;
    bool stopping = false;
    std::thread::id id;
    asio::execution_context context;
};

namespace {

// Set once by runLoop on its own thread, so runsHere() answers without an instance or a lock.
thread_local bool decodingThread = false;

void runLoop(const std::shared_ptr<DecodingThread::State>& state) {
    decodingThread = true;
    for (;;) {
        UniqueFunction job;
        {
            std::unique_lock lock(state->mutex);
            for (;;) {
                // After stopping, delayed jobs are no longer moved over, even those already due.
                if (!state->stopping) {
                    const auto now = DecodingThread::Clock::now();
                    // Due jobs line up behind those already ready. With jobs due at 90, 100 and
                    // 101 ms and the clock at 100, the first two move in that order and the third
                    // stays.
                    while (!state->later.empty() && state->later.begin()->first <= now) {
                        state->ready.push_back(std::move(state->later.begin()->second));
                        state->later.erase(state->later.begin());
                    }
                }
                // Tested before `stopping`, which is what lets jobs queued before the shutdown
                // still run.
                if (!state->ready.empty()) {
                    job = std::move(state->ready.front());
                    state->ready.pop_front();
                    break;
                }
                if (state->stopping) {
                    // Released here, outside the lock: what they hold may post again.
                    auto dropped = std::move(state->later);
                    state->later.clear();
                    // `dropped` is destroyed before `lock`, so without this unlock a released job
                    // that posts would deadlock on the non-recursive mutex.
                    lock.unlock();
                    return;
                }
                if (state->later.empty()) {
                    state->wake.wait(lock);
                } else {
                    // A new post also ends this wait. The loop then checks both queues and the
                    // clock again, so an earlier deadline takes over and a spurious wake-up does
                    // no harm.
                    state->wake.wait_until(lock, state->later.begin()->first);
                }
            }
        }
        try {
            job();
        } catch (...) {
            // Jobs report their own failures; one that throws must not end the thread
            // that every later decoding job needs.
            g_log("halcyra-dictation", G_LOG_LEVEL_WARNING, "a decoding job threw an exception");
        }
        // `job` and what it holds are released here, before the next one runs.
    }
}

void enqueue(const std::shared_ptr<DecodingThread::State>& state, UniqueFunction job,
             std::optional<DecodingThread::Clock::time_point> at) {
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
            // Dropped: `job` is released on this thread once the lock is let go.
            return;
        }
        if (at) {
            state->later.emplace(*at, std::move(job));
        } else {
            state->ready.push_back(std::move(job));
        }
    }
    state->wake.notify_one();
}

}  // namespace

DecodingThread::DecodingThread() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { runLoop(state); });
    std::lock_guard lock(state_->mutex);
    // Nothing can be posted until the constructor returns, so the id is in place before a job can
    // ask isCurrent().
    state_->id = thread_.get_id();
}

DecodingThread::~DecodingThread() {
    shutdown();
}

asio::execution_context& DecodingThread::Executor::query(
    asio::execution::context_t) const noexcept {
    return state_->context;
}

void DecodingThread::Executor::post(const std::shared_ptr<State>& state, UniqueFunction job) {
    enqueue(state, std::move(job), std::nullopt);
}

void DecodingThread::post(UniqueFunction job) const {
    enqueue(state_, std::move(job), std::nullopt);
}

void DecodingThread::postAfter(Clock::duration delay, UniqueFunction job) const {
    // The due time is fixed at the call, so time spent waiting for the mutex counts towards the
    // delay.
    enqueue(state_, std::move(job), Clock::now() + delay);
}

bool DecodingThread::runsHere() {
    return decodingThread;
}

bool DecodingThread::isCurrent() const {
    std::lock_guard lock(state_->mutex);
    // Compares with the id kept in State because `thread_` loses its own once it is joined or
    // detached.
    return std::this_thread::get_id() == state_->id;
}

void DecodingThread::shutdown() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    // No longer joinable after an earlier shutdown, which makes repeated calls in sequence
    // harmless.
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
        // A thread cannot join itself. The loop holds its own reference to State, so it can go on
        // after this object is gone.
        thread_.detach();
    } else {
        thread_.join();
    }
}

}  // namespace halcyra

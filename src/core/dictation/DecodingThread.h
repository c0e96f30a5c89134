#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "core/base/UniqueFunction.h"

namespace halcyra {

// A thread of its own that runs the jobs posted to it one at a time, in the order they
// were posted, and jobs posted for later once their delay has passed. Speech decoding
// lives here: whatever a decoder allocates stays in this one thread's malloc arena
// instead of spreading over the arenas of every pool thread that happened to carry a
// job, which kept hundreds of MiB that no decoder used any more.
//
// Shutting down (shutdown() or the destructor) stops taking jobs: the jobs posted
// before it still run, in order, then the thread ends; jobs waiting for their delay
// are dropped unrun, and so is every job posted afterwards. What a dropped job holds
// is released on the decoding thread when it was queued there, else on the poster's.
//
// Thread affinity: any thread. An executor copied from it keeps the queue alive, so
// posting through one after the shutdown is safe and runs nothing.
class DecodingThread {
public:
    using Clock = std::chrono::steady_clock;

    // Starts the thread.
    DecodingThread();
    // shutdown(). On the decoding thread itself (the last owner let go inside a job) it
    // cannot wait for itself: the thread ends on its own after the jobs already queued.
    ~DecodingThread();
    DecodingThread(const DecodingThread&) = delete;
    DecodingThread& operator=(const DecodingThread&) = delete;

    struct State;

    // An asio executor posting to the thread: asio::post, co_spawn and runOn work with
    // it. Never runs work inline in the caller.
    class Executor {
    public:
        explicit Executor(std::shared_ptr<State> state) : state_(std::move(state)) {}

        asio::execution_context& query(asio::execution::context_t) const noexcept;
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

        template <typename F>
        void execute(F&& f) const {
            post(state_, UniqueFunction(std::forward<F>(f)));
        }

        friend bool operator==(const Executor& a, const Executor& b) noexcept {
            return a.state_ == b.state_;
        }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

    private:
        static void post(const std::shared_ptr<State>& state, UniqueFunction job);
        std::shared_ptr<State> state_;
    };

    Executor executor() const { return Executor(state_); }

    // Queues `job` behind those already posted.
    void post(UniqueFunction job) const;
    // Runs `job` on the thread once `delay` has passed (in its turn with the others
    // then due), unless the thread has shut down by then.
    void postAfter(Clock::duration delay, UniqueFunction job) const;

    // True on the decoding thread.
    bool isCurrent() const;
    // True on the thread of any DecodingThread.
    static bool runsHere();

    // Stops taking jobs, lets those already queued run, and waits for the thread to
    // end (except on the thread itself, see the destructor). Later calls do nothing.
    void shutdown();

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace halcyra

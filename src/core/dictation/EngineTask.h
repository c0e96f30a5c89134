#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace halcyra {

// A coroutine the dictation engines start beside their own work (reading results,
// running an analysis, polling progress) and later cancel or wait for: what the
// engines' design calls a task. Cancelling only asks: the coroutine ends at its next
// cancellable wait.
//
// Thread affinity: spawned, cancelled and awaited on one executor (the engine's main
// thread); the coroutine runs there too.
class EngineTask {
public:
    template <typename Executor>
    static std::shared_ptr<EngineTask> spawn(const Executor& executor, asio::awaitable<void> work) {
        auto task = std::shared_ptr<EngineTask>(new EngineTask(executor));
        asio::co_spawn(executor, run(std::move(work)),
                       asio::bind_cancellation_slot(task->signal_.slot(),
                                                    [task](std::exception_ptr) { task->end(); }));
        return task;
    }

    // Asks the coroutine to stop. Safe after it ended, and more than once.
    void cancel() {
        if (!ended_) signal_.emit(asio::cancellation_type::terminal);
    }

    bool ended() const { return ended_; }

    // Returns once the coroutine has ended, or early when the waiting coroutine
    // itself is cancelled.
    asio::awaitable<void> wait() {
        while (!ended_) {
            std::error_code ignored;
            endedSignal_.expires_at(std::chrono::steady_clock::time_point::max());
            auto op = endedSignal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            co_await std::move(op);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

private:
    template <typename Executor>
    explicit EngineTask(const Executor& executor) : endedSignal_(executor) {}

    // What the work throws is its own business: a task that fails has simply ended.
    static asio::awaitable<void> run(asio::awaitable<void> work) {
        try {
            co_await std::move(work);
        } catch (...) {
        }
    }

    void end() {
        ended_ = true;
        endedSignal_.cancel();
    }

    asio::cancellation_signal signal_;
    asio::steady_timer endedSignal_;
    bool ended_ = false;
};

// Waits `duration` on the monotonic clock; a cancellation of the waiting coroutine
// ends the wait early (without an error).
inline asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    std::error_code ignored;
    auto op = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(op);
}

// Runs `fn` on `executor` (the decoding thread, say) and completes on the
// caller's executor with fn's result, rethrowing what it threw. The result type
// must be default-constructible.
template <typename Executor, typename F>
auto runOn(const Executor& executor, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
        auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [executor](auto handler, F f) {
                auto home = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                asio::post(executor, [handler = std::move(handler), f = std::move(f),
                                      home = std::move(home)]() mutable {
                    std::exception_ptr error;
                    try {
                        std::move(f)();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    // What `f` holds is released here, before the caller resumes, so
                    // that the caller may count on it being gone.
                    { F spent = std::move(f); }
                    asio::dispatch(home, [handler = std::move(handler), error]() mutable {
                        std::move(handler)(error);
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
        co_await std::move(op);
    } else {
        auto op =
            asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
                [executor](auto handler, F f) {
                    auto home = asio::prefer(asio::get_associated_executor(handler),
                                             asio::execution::outstanding_work.tracked);
                    asio::post(executor, [handler = std::move(handler), f = std::move(f),
                                          home = std::move(home)]() mutable {
                        std::exception_ptr error;
                        Result result{};
                        try {
                            result = std::move(f)();
                        } catch (...) {
                            error = std::current_exception();
                        }
                        { F spent = std::move(f); }
                        asio::dispatch(home, [handler = std::move(handler), error,
                                              result = std::move(result)]() mutable {
                            std::move(handler)(error, std::move(result));
                        });
                    });
                },
                asio::use_awaitable, std::move(fn));
        co_return co_await std::move(op);
    }
}

}  // namespace halcyra

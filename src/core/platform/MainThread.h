#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/prefer.hpp>

#include <memory>
#include <thread>
#include <utility>

#include "core/base/UniqueFunction.h"

using GMainContext = struct _GMainContext;

namespace halcyra {

// The main thread: whichever thread runs a given GLib main context (the default
// context in the application; a private one in tests). Work posted here runs on
// that thread, in posting order, never inline in the caller.
//
// Thread affinity: `post` and `executor` from any thread; the object must outlive
// every executor copied from it. Create it on the thread that runs the context.
class MainThread {
public:
    // Binds to `context` (null: the process's default main context).
    explicit MainThread(GMainContext* context = nullptr);
    ~MainThread();
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    // Queues the task on the main context. Tasks still queued when the context is
    // destroyed are dropped without being run.
    void post(UniqueFunction task) const;
    // True on the thread that created this object.
    bool isCurrent() const;
    GMainContext* context() const { return context_; }

    // An asio executor that runs work through `post`: lets coroutines be spawned on
    // the main thread (asio::co_spawn(main.executor(), ...)).
    class Executor {
    public:
        explicit Executor(const MainThread* main) : main_(main) {}

        asio::execution_context& query(asio::execution::context_t) const noexcept {
            return main_->executionContext_;
        }
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

        template <typename F>
        void execute(F&& f) const {
            main_->post(UniqueFunction(std::forward<F>(f)));
        }

        friend bool operator==(const Executor& a, const Executor& b) noexcept {
            return a.main_ == b.main_;
        }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

    private:
        const MainThread* main_;
    };

    Executor executor() const { return Executor(this); }

private:
    GMainContext* context_;
    std::thread::id owner_;
    mutable asio::execution_context executionContext_;
};

// The process's main thread: the default main context. The application calls this
// first thing in main(), on the main thread, so that `isCurrent` means that thread.
MainThread& processMainThread();

// Completes on the main thread: `co_await onMainThread(main, asio::use_awaitable)`
// resumes the awaiting coroutine there. Its later asynchronous operations complete
// on its own executor again, so `co_await asio::post(asio::use_awaitable)` hops back.
template <typename CompletionToken>
auto onMainThread(const MainThread& main, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [&main](auto handler) {
            // Keep the handler's own executor counted as busy while it waits here, so
            // that a pool with nothing else to do does not wind down under it.
            auto work = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            main.post([handler = std::move(handler), work = std::move(work)]() mutable {
                std::move(handler)();
            });
        },
        token);
}

}  // namespace halcyra

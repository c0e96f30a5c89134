#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halcyra {

// The shared pool: one io_context run by a few threads. Coroutines, strands
// (the supervisor's and the quit coordinator's), timers and signal sets live here.
// Nothing that blocks a thread may run on it; use the blocking pool for that.
// Thread affinity: any thread.
class SharedPool {
public:
    explicit SharedPool(unsigned threads);
    // Stops the context and joins its threads. Must not run on one of them.
    ~SharedPool();
    SharedPool(const SharedPool&) = delete;
    SharedPool& operator=(const SharedPool&) = delete;

    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The blocking pool: threads that may block for a long time (running a tool,
// an HTTP request, file work), so that the shared pool never stalls.
// Thread affinity: any thread.
class BlockingPool {
public:
    explicit BlockingPool(unsigned threads) : pool_(threads) {}
    ~BlockingPool() { pool_.join(); }
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

private:
    asio::thread_pool pool_;
};

// The process's pools, started on first use and never destroyed: the process may
// exit from one of their own threads, where joining them would deadlock.
SharedPool& sharedPool();
BlockingPool& blockingPool();

namespace detail {
template <typename Result>
struct CompletionSignature {
    using type = void(std::exception_ptr, Result);
};
template <>
struct CompletionSignature<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn` on the blocking pool and completes on the caller's own executor with
// (exception, result): `auto r = co_await runBlocking(pool, fn, asio::use_awaitable);`
// rethrows what `fn` threw. The awaiting coroutine's executor is not blocked.
template <typename F, typename CompletionToken>
auto runBlocking(BlockingPool& pool, F fn, CompletionToken&& token) {
    using Result = std::invoke_result_t<F&>;
    constexpr bool isVoid = std::is_void_v<Result>;
    using Signature = typename detail::CompletionSignature<Result>::type;

    return asio::async_initiate<CompletionToken, Signature>(
        [&pool](auto handler, F f) {
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(pool.executor(), [handler = std::move(handler), f = std::move(f),
                                         home = std::move(home)]() mutable {
                std::exception_ptr error;
                if constexpr (isVoid) {
                    try {
                        f();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    asio::dispatch(home, [handler = std::move(handler), error]() mutable {
                        std::move(handler)(error);
                    });
                } else {
                    std::optional<Result> result;
                    try {
                        result.emplace(f());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    asio::dispatch(home, [handler = std::move(handler), error,
                                          result = std::move(result)]() mutable {
                        std::move(handler)(error, result ? std::move(*result) : Result{});
                    });
                }
            });
        },
        token, std::move(fn));
}

}  // namespace halcyra

#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace halcyra {

// A stream of values that one side produces, from any thread, and one coroutine
// consumes in order: the hand-over between an engine's capture or callback threads
// and the main thread.
//
// `make` returns the reading end (this class) and the writing end (`Continuation`).
// The stream ends when `finish()` is called or the last copy of the continuation goes
// away, once the reader has taken what was buffered; it ends at once for the reader,
// dropping whatever is buffered, when the reader is destroyed or its wait is
// cancelled, and values yielded after that are dropped.
//
// Thread affinity: the continuation on any thread; the reading end belongs to one
// coroutine (one `next` at a time). Values reach the reader through its own
// executor, never inline in `yield`.
template <typename T>
class AsyncStream {
    struct State;

public:
    // How many unread values are kept; with a limit, a new value pushes out the
    // oldest unread one, so that a slow reader sees the newest.
    struct Buffering {
        std::optional<std::size_t> newest;

        static Buffering unbounded() { return {}; }
        static Buffering bufferingNewest(std::size_t count) { return {count}; }
    };

    // The writing end. Copies share the stream; the stream finishes when the last
    // copy goes away.
    class Continuation {
    public:
        // Hands `value` to the reader, or buffers it. False when it was dropped
        // because the stream has finished or its reader is gone.
        bool yield(T value) const { return sink_->state->yield(std::move(value)); }
        // Ends the stream: the reader gets what is buffered and then the end. Later
        // values are dropped. Calling it again changes nothing.
        void finish() const { sink_->state->finish(); }

    private:
        friend class AsyncStream;
        struct Sink {
            explicit Sink(std::shared_ptr<State> s) : state(std::move(s)) {}
            ~Sink() { state->finish(); }
            Sink(const Sink&) = delete;
            Sink& operator=(const Sink&) = delete;
            std::shared_ptr<State> state;
        };
        explicit Continuation(std::shared_ptr<State> state)
            : sink_(std::make_shared<Sink>(std::move(state))) {}
        std::shared_ptr<Sink> sink_;
    };

    static std::pair<AsyncStream, Continuation> make(Buffering buffering = Buffering::unbounded()) {
        auto state = std::make_shared<State>(buffering.newest);
        return {AsyncStream(state), Continuation(state)};
    }

    AsyncStream(AsyncStream&&) noexcept = default;
    AsyncStream& operator=(AsyncStream&& other) noexcept {
        if (this != &other) {
            terminate();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;
    ~AsyncStream() { terminate(); }

    // Completes with void(std::optional<T>): the next value, or none once the stream
    // has ended. A terminal cancellation of the wait ends the stream for this reader.
    //   std::optional<T> value = co_await stream.next(asio::use_awaitable);
    template <typename CompletionToken>
    auto next(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<T>)>(
            [state = state_](auto handler) { State::wait(state, std::move(handler)); }, token);
    }

private:
    // The waiting reader's handler, completed exactly once on its own executor.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete(std::optional<T> value) = 0;
    };

    template <typename Handler>
    struct HandlerWaiter final : Waiter {
        explicit HandlerWaiter(Handler h)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler),
                                asio::execution::outstanding_work.tracked)) {}

        void complete(std::optional<T> value) override {
            auto home = work;
            asio::post(home, [handler = std::move(handler), work = std::move(work),
                              value = std::move(value)]() mutable {
                // The slot belongs to the reader's executor, so it is cleared here
                // rather than on the producer's thread.
                asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(std::move(value));
            });
        }

        Handler handler;
        decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                              asio::execution::outstanding_work.tracked)) work;
    };

    struct State {
        explicit State(std::optional<std::size_t> newest_) : newest(newest_) {}

        template <typename Handler>
        static void wait(const std::shared_ptr<State>& self, Handler handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::unique_ptr<Waiter> waiter =
                std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
            std::optional<T> ready;
            {
                std::unique_lock lock(self->mutex);
                assert(!self->pending && "one reader waits at a time");
                if (!self->buffer.empty()) {
                    ready.emplace(std::move(self->buffer.front()));
                    self->buffer.pop_front();
                } else if (!self->finished && !self->terminated) {
                    self->pending = std::move(waiter);
                    if (slot.is_connected()) {
                        slot.template emplace<Cancel>(std::weak_ptr<State>(self));
                    }
                    return;
                }
            }
            waiter->complete(std::move(ready));
        }

        bool yield(T value) {
            std::unique_ptr<Waiter> waiter;
            {
                std::lock_guard lock(mutex);
                if (finished || terminated) return false;
                if (!pending) {
                    buffer.push_back(std::move(value));
                    if (newest && buffer.size() > *newest) buffer.pop_front();
                    return true;
                }
                waiter = std::move(pending);
            }
            waiter->complete(std::move(value));
            return true;
        }

        void finish() {
            std::unique_ptr<Waiter> waiter;
            {
                std::lock_guard lock(mutex);
                finished = true;
                waiter = std::move(pending);
            }
            if (waiter) waiter->complete(std::nullopt);
        }

        // The reader is gone or gave up: nothing it has not read matters any more.
        void terminate() {
            std::unique_ptr<Waiter> waiter;
            {
                std::lock_guard lock(mutex);
                terminated = true;
                buffer.clear();
                waiter = std::move(pending);
            }
            if (waiter) waiter->complete(std::nullopt);
        }

        std::mutex mutex;
        const std::optional<std::size_t> newest;
        std::deque<T> buffer;
        bool finished = false;
        bool terminated = false;
        std::unique_ptr<Waiter> pending;  // the reader waiting for a value
    };

    struct Cancel {
        explicit Cancel(std::weak_ptr<State> s) : state(std::move(s)) {}
        void operator()(asio::cancellation_type type) {
            if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) {
                return;
            }
            if (auto self = state.lock()) self->terminate();
        }
        std::weak_ptr<State> state;
    };

    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void terminate() {
        if (state_) state_->terminate();
    }

    std::shared_ptr<State> state_;
};

}  // namespace halcyra

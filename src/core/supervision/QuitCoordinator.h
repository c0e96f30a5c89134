#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/MonotonicClock.h"

namespace halcyra {

// Runs every orderly quit request through one path. The first request starts the
// orderly stop and gives it `stopDeadline`; if it has not finished by then, the
// children are force-stopped. Later requests can only bring the deadline closer (to
// `repeatDeadline` from their own time). Every request receives the same outcome.
//
// Thread affinity: `quit` and `requestCount` from any thread. Every step runs on a
// strand of the given executor; the stop action runs on the executor itself, outside
// the strand, and the force-stop is awaited from the strand. The log sink is called
// on the strand, one line per call.
//
// Failure: none reported. A stop that never finishes is cut off at the deadline; a
// force-stop that leaves survivors names them in the log and still yields `forced`.
// A stop action that throws counts as one that never finishes; a force-stop that
// throws is logged with its message and still yields `forced`.
//
// Lifetime: a quit under way keeps what it needs alive on its own, so the object may
// be destroyed while one runs; the executor's context must outlive the run.
class QuitCoordinator {
public:
    using Duration = MonotonicClock::Duration;
    using Log = std::function<void(const std::string&)>;
    // The orderly stop.
    using Stop = std::function<asio::awaitable<void>()>;
    // The forced stop; yields the ids of the processes still running afterwards.
    using ForceStop = std::function<asio::awaitable<std::vector<int>>()>;

    enum class Outcome { stopped, forced };

    QuitCoordinator(Duration stopDeadline, Duration repeatDeadline, Log log, Stop stop,
                    ForceStop forceStop, asio::any_io_executor executor,
                    MonotonicClock& clock = systemClock());
    ~QuitCoordinator();
    QuitCoordinator(const QuitCoordinator&) = delete;
    QuitCoordinator& operator=(const QuitCoordinator&) = delete;

    // Requests a quit. `reason` names the source ("quit", "SIGTERM", "SIGINT") and
    // prefixes the request's log line. Completes with the run's outcome, at once when
    // it is known already, never inline in this call. The handler runs on its own
    // associated executor, else on `get_executor()`:
    //     const auto outcome = co_await coordinator.quit("SIGTERM", asio::use_awaitable);
    template <typename CompletionToken>
    auto quit(std::string reason, CompletionToken&& token) {
        // The reason travels as an initiation argument, not a capture: g++ 12 destroys
        // an awaited initiation's non-trivial captures twice.
        return asio::async_initiate<CompletionToken, void(Outcome)>(
            [this](auto handler, std::string why) {
                // Counted as work on the handler's executor so that an io_context
                // with nothing else to do does not wind down under a waiting caller.
                auto home = asio::prefer(asio::get_associated_executor(handler, executor_),
                                         asio::execution::outstanding_work.tracked);
                request(std::move(why),
                        OutcomeHandler([handler = std::move(handler),
                                        home = std::move(home)](Outcome outcome) mutable {
                            asio::post(home, [handler = std::move(handler), outcome]() mutable {
                                std::move(handler)(outcome);
                            });
                        }));
            },
            token, std::move(reason));
    }

    // The number of requests taken so far (a request counts once its step has run).
    int requestCount() const;

    // The executor given at construction (not the strand).
    asio::any_io_executor get_executor() const { return executor_; }

private:
    // A move-only `void(Outcome)` callable: completion handlers (a coroutine's, say)
    // cannot be copied, so std::function cannot hold them.
    class OutcomeHandler {
    public:
        template <typename F>
        explicit OutcomeHandler(F fn) : impl_(std::make_unique<Model<F>>(std::move(fn))) {}
        void operator()(Outcome outcome) { impl_->call(outcome); }

    private:
        struct Concept {
            virtual ~Concept() = default;
            virtual void call(Outcome outcome) = 0;
        };
        template <typename F>
        struct Model final : Concept {
            explicit Model(F&& f) : fn(std::move(f)) {}
            void call(Outcome outcome) override { fn(outcome); }
            F fn;
        };
        std::unique_ptr<Concept> impl_;
    };
    struct State;

    void request(std::string reason, OutcomeHandler done);

    std::shared_ptr<State> state_;
    asio::any_io_executor executor_;
};

// "stopped" or "forced", as log lines and the delegate write them.
std::string_view rawValue(QuitCoordinator::Outcome outcome);
// The outcome with that raw value; none for any other text.
std::optional<QuitCoordinator::Outcome> outcomeFromRawValue(std::string_view text);

}  // namespace halcyra

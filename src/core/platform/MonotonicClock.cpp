#include "core/platform/MonotonicClock.h"

#include <asio/bind_executor.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <system_error>

namespace halcyra {
namespace {

class SteadyAlarm final : public MonotonicClock::Alarm {
public:
    SteadyAlarm(std::shared_ptr<asio::steady_timer> timer,
                std::shared_ptr<std::atomic<bool>> cancelled)
        : timer_(std::move(timer)), cancelled_(std::move(cancelled)) {}

    void cancel() override {
        // The flag makes cancelling exact on the action's executor: a wait that had
        // already completed, with its handler queued there, still sees it. Cancelling
        // the wait as well releases the action now instead of at the deadline.
        cancelled_->store(true);
        timer_->cancel();
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class SteadyClock final : public MonotonicClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    std::unique_ptr<Alarm> schedule(const asio::any_io_executor& executor, TimePoint at,
                                    UniqueFunction action) override {
        auto timer = std::make_shared<asio::steady_timer>(executor, at);
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        // The handler owns the timer too, so a dropped handle does not cancel the wait.
        timer->async_wait(asio::bind_executor(
            executor,
            [timer, cancelled, action = std::move(action)](const std::error_code& error) mutable {
                if (error || cancelled->load()) return;
                action();
            }));
        return std::make_unique<SteadyAlarm>(std::move(timer), std::move(cancelled));
    }
};

}  // namespace

MonotonicClock& systemClock() {
    // Never destroyed: alarms may still be pending on the shared pool at exit.
    static auto* clock = new SteadyClock();
    return *clock;
}

}  // namespace halcyra

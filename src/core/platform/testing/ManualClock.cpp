/*
 * Simulates timers on a clock moved by hand. Scheduling queues an alarm, advancing the clock posts
 * the due ones to their executors, and running the context then performs their actions. Each alarm
 * handle shares a cancel flag with its queue entry, so cancelling needs no access to the clock or
 * its lock.
 */
#include "core/platform/testing/ManualClock.h"

#include <asio/post.hpp>

#include <algorithm>

namespace halcyra::testing {
namespace {

class ManualAlarm final : public MonotonicClock::Alarm {
public:
    explicit ManualAlarm(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}
    void cancel() override { cancelled_->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace

// The initializer of now_ reads start_, so start_ must stay declared before it.
ManualClock::ManualClock() : start_(TimePoint(std::chrono::hours(1000))), now_(start_) {}

MonotonicClock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::unique_ptr<MonotonicClock::Alarm> ManualClock::schedule(const asio::any_io_executor& executor,
                                                             TimePoint at, UniqueFunction action) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(Pending{at, executor, std::move(action), cancelled});
    }
    // An alarm already due is not run here: like a real timer it waits for the
    // clock's next move, which keeps every firing under the test's control.
    return std::make_unique<ManualAlarm>(std::move(cancelled));
}

void ManualClock::advanceTo(TimePoint instant) {
    std::vector<Pending> due;
    {
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, instant);
        std::erase_if(pending_, [](const Pending& p) { return p.cancelled->load(); });
        // Moves due alarms to the back, keeping scheduling order in both groups. An alarm set for
        // exactly now_ counts as due.
        auto firstDue = std::stable_partition(pending_.begin(), pending_.end(),
                                              [&](const Pending& p) { return p.at > now_; });
        due.assign(std::make_move_iterator(firstDue), std::make_move_iterator(pending_.end()));
        pending_.erase(firstDue, pending_.end());
    }
    // Stable, so alarms for the same instant are posted in the order they were scheduled.
    std::stable_sort(due.begin(), due.end(),
                     [](const Pending& a, const Pending& b) { return a.at < b.at; });
    for (auto& alarm : due) {
        asio::post(alarm.executor, [action = std::move(alarm.action),
                                    cancelled = std::move(alarm.cancelled)]() mutable {
            // Checked again because an alarm can be cancelled after it was posted but before its
            // handler runs.
            if (!cancelled->load()) action();
        });
    }
}

std::optional<MonotonicClock::TimePoint> ManualClock::nextDue() const {
    std::lock_guard lock(mutex_);
    std::optional<TimePoint> earliest;
    for (const auto& alarm : pending_) {
        if (alarm.cancelled->load()) continue;
        if (!earliest || alarm.at < *earliest) earliest = alarm.at;
    }
    return earliest;
}

void drain(asio::io_context& context) {
    for (;;) {
        // A poll that runs out of work leaves the context stopped, and without a restart the next
        // poll would run nothing.
        context.restart();
        if (context.poll() == 0) return;
    }
}

void runTo(asio::io_context& context, ManualClock& clock, MonotonicClock::Duration at) {
    const auto target = clock.start() + at;
    drain(context);
    // Asks for the next alarm afresh each round, since a drained action may schedule another. With
    // alarms at 1s and 3s and a target of 2s, it stops at 1s, leaves the loop, moves to 2s and
    // keeps the 3s alarm pending.
    while (auto next = clock.nextDue()) {
        if (*next > target) break;
        clock.advanceTo(*next);
        drain(context);
    }
    clock.advanceTo(target);
    drain(context);
}

}  // namespace halcyra::testing

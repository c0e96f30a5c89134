#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/io_context.hpp>

#include "core/platform/MonotonicClock.h"

namespace halcyra::testing {

// A clock that moves only when the test moves it. Alarms that come due are posted
// to their executors by `advanceTo` / `advanceBy`; the test then runs those
// executors (io_context::poll) to let them act. Starts at an arbitrary instant far
// from the epoch, so code that confuses instants with durations shows up.
//
// Thread affinity: any thread; alarms are posted outside the clock's lock.
class ManualClock final : public MonotonicClock {
public:
    ManualClock();

    TimePoint now() const override;
    std::unique_ptr<Alarm> schedule(const asio::any_io_executor& executor, TimePoint at,
                                    UniqueFunction action) override;

    // Moves the clock (never backwards) and posts every alarm due by then, earliest
    // first.
    void advanceTo(TimePoint instant);
    void advanceBy(Duration duration) { advanceTo(now() + duration); }

    // The earliest instant an uncancelled alarm waits for, if any.
    std::optional<TimePoint> nextDue() const;

    // Where the test began counting: tests name instants as `start() + 3s`.
    TimePoint start() const { return start_; }

private:
    struct Pending {
        TimePoint at;
        asio::any_io_executor executor;
        UniqueFunction action;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    const TimePoint start_;
    mutable std::mutex mutex_;
    TimePoint now_;
    std::vector<Pending> pending_;
};

// Runs every handler of `context` that is ready, including those they make ready.
void drain(asio::io_context& context);

// Moves `clock` to start() + `at`, stopping at every alarm due on the way and
// draining `context` there, so that each alarm acts at its own instant.
void runTo(asio::io_context& context, ManualClock& clock, MonotonicClock::Duration at);

}  // namespace halcyra::testing

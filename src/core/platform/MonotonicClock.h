#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

#include "core/base/UniqueFunction.h"

namespace halcyra {

// The monotonic clock and its timers, as one seam: code that measures time or waits
// for a deadline takes a clock, so that tests can move time by hand (see
// testing/ManualClock.h) and check every line without sleeping.
//
// Thread affinity: any thread. The clock must outlive every alarm it hands out.
class MonotonicClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    // One scheduled call. Dropping the handle leaves the call scheduled; `cancel`
    // drops it. Cancelling on the executor the call runs on (a strand, say) is exact:
    // once `cancel` returns the call never runs. From another thread, a call that is
    // already starting may still run.
    class Alarm {
    public:
        virtual ~Alarm() = default;
        virtual void cancel() = 0;
    };

    virtual ~MonotonicClock() = default;

    virtual TimePoint now() const = 0;

    // Runs `action` on `executor` once `at` is reached (at once, though never inline,
    // when it already has). An executor whose context is stopped or destroyed first
    // never runs it.
    virtual std::unique_ptr<Alarm> schedule(const asio::any_io_executor& executor, TimePoint at,
                                            UniqueFunction action) = 0;
};

// std::chrono::steady_clock with asio steady timers. Never destroyed.
MonotonicClock& systemClock();

}  // namespace halcyra

#include "core/supervision/MenuStallWatch.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "core/base/Seconds.h"

namespace halcyra {

// Shared with the pending stall checks (weakly), so a check that comes due after the
// watch is gone finds nothing and does nothing.
struct MenuStallWatch::Shared {
    struct State {
        int depth = 0;
        // Changes at each outermost begin and end, so a check scheduled for one
        // open-to-close period never acts on a later one.
        std::uint64_t generation = 0;
        std::optional<MonotonicClock::TimePoint> openedAt;
        bool reported = false;
    };

    Shared(Duration givenThreshold, asio::any_io_executor givenExecutor, Log givenLog,
           MonotonicClock& givenClock)
        : threshold(givenThreshold),
          executor(std::move(givenExecutor)),
          log(std::move(givenLog)),
          clock(givenClock) {}

    void check(std::uint64_t generation);

    const Duration threshold;
    const asio::any_io_executor executor;
    const Log log;
    MonotonicClock& clock;
    // Guards `state` only; never held while logging or scheduling.
    std::mutex mutex;
    State state;
};

void MenuStallWatch::Shared::check(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex);
        if (state.generation != generation || state.depth == 0 || state.reported) return;
        state.reported = true;
    }
    log("a menu has been open for " + formatSeconds(threshold) +
        "; until it closes GTK may hold back other programs' quit requests, so a scripted "
        "quit can wait (SIGTERM still quits)");
}

MenuStallWatch::MenuStallWatch(Duration threshold, asio::any_io_executor executor, Log log,
                               MonotonicClock& clock)
    : shared_(std::make_shared<Shared>(threshold, std::move(executor), std::move(log), clock)) {}

MenuStallWatch::~MenuStallWatch() = default;

void MenuStallWatch::began() {
    // Read before locking: the clock may take a lock of its own.
    const auto openedAt = shared_->clock.now();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        auto& state = shared_->state;
        if (state.depth++ > 0) return;  // a submenu: the outermost menu is watched already
        generation = ++state.generation;
        state.openedAt = openedAt;
        state.reported = false;
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(shared_->threshold);
    // The pending check is never cancelled; the generation makes a stale one a no-op.
    shared_->clock.schedule(shared_->executor, openedAt + delay,
                            [weak = std::weak_ptr<Shared>(shared_), generation] {
                                if (auto shared = weak.lock()) shared->check(generation);
                            });
}

void MenuStallWatch::ended() {
    const auto now = shared_->clock.now();
    std::optional<MonotonicClock::Duration> openFor;
    {
        std::lock_guard lock(shared_->mutex);
        auto& state = shared_->state;
        if (state.depth == 0) return;  // unmatched: nothing was open
        if (--state.depth > 0) return;
        // Only a period that was reported gets its closing line: a menu closed in time
        // is not worth a word.
        if (state.reported && state.openedAt) openFor = now - *state.openedAt;
        ++state.generation;
        state.openedAt.reset();
        state.reported = false;
    }
    if (openFor) shared_->log("the menu closed after " + formatSeconds(*openFor));
}

}  // namespace halcyra

#pragma once

// How long the main loop went without running: a 10 ms timer on the default main
// context notes the longest interval between two of its runs. A handler that holds
// the main thread (parsing a huge message, shaping a huge label) shows as one long
// interval, however the test waits meanwhile.

#include <glib.h>

#include <algorithm>
#include <chrono>

namespace halcyra::test {

class MainLoopGaps {
public:
    MainLoopGaps() : last_(Clock::now()) { source_ = g_timeout_add(10, &MainLoopGaps::tick, this); }
    ~MainLoopGaps() { g_source_remove(source_); }
    MainLoopGaps(const MainLoopGaps&) = delete;
    MainLoopGaps& operator=(const MainLoopGaps&) = delete;

    // The longest interval so far, the one still open included.
    std::chrono::milliseconds longest() const {
        return std::max(
            longest_, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_));
    }

private:
    using Clock = std::chrono::steady_clock;

    static gboolean tick(gpointer data) {
        auto* self = static_cast<MainLoopGaps*>(data);
        const auto now = Clock::now();
        self->longest_ =
            std::max(self->longest_,
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - self->last_));
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }

    Clock::time_point last_;
    std::chrono::milliseconds longest_{0};
    guint source_ = 0;
};

}  // namespace halcyra::test

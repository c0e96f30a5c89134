#include "core/supervision/ExitGate.h"

#include <asio/steady_timer.hpp>

#include <cstdlib>
#include <memory>

#include "core/base/Seconds.h"
#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"

namespace halcyra {

ExitGate::ExitGate(MainQueue mainQueue, FallbackQueue fallbackQueue, Duration fallbackDelay,
                   ExitFunction exitFunction)
    : mainQueue_(std::move(mainQueue)),
      fallbackQueue_(std::move(fallbackQueue)),
      fallbackDelay_(fallbackDelay),
      exitFunction_(std::move(exitFunction)) {}

ExitGate& ExitGate::shared() {
    static auto* gate = new ExitGate(
        [](UniqueFunction task) { processMainThread().post(std::move(task)); },
        [](Duration delay, UniqueFunction task) {
            auto timer = std::make_shared<asio::steady_timer>(sharedPool().context(), delay);
            timer->async_wait(
                [timer, task = std::move(task)](const std::error_code&) mutable { task(); });
        },
        std::chrono::seconds(2), [](int status) { std::exit(status); });
    return *gate;
}

bool ExitGate::claim() {
    bool expected = false;
    return claimed_.compare_exchange_strong(expected, true);
}

bool ExitGate::isClaimed() const {
    return claimed_.load();
}

void ExitGate::exit(int status, Log log) {
    // The gate outlives every task it hands out (the shared one is never destroyed;
    // tests keep theirs until their queues are drained).
    mainQueue_([this, status, log] {
        if (!claim()) return;
        log("exit(" + std::to_string(status) + ") on the main thread");
        exitFunction_(status);
    });
    fallbackQueue_(fallbackDelay_, [this, status, log] {
        if (!claim()) return;
        log("exit(" + std::to_string(status) +
            ") from a background thread: the main thread did not take it in time");
        exitFunction_(status);
    });
}

void ExitGate::exit(int status, Duration delay, Log log) {
    const auto wholeMilliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    fallbackQueue_(wholeMilliseconds, [this, status, wholeMilliseconds, log] {
        if (isClaimed()) return;
        log("still running " + formatSeconds(wholeMilliseconds) +
            " after the quit was requested; exiting");
        exit(status, log);
    });
}

}  // namespace halcyra

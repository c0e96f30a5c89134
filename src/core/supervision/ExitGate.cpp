#include "core/supervision/ExitGate.h"

#include <asio/steady_timer.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/Seconds.h"
#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"

namespace halcyra {

ExitGate::ExitGate(MainQueue mainQueue, FallbackQueue fallbackQueue, Duration fallbackDelay,
                   ExitFunction exitFunction, ExitFunction fallbackExitFunction)
    : mainQueue_(std::move(mainQueue)),
      fallbackQueue_(std::move(fallbackQueue)),
      fallbackDelay_(fallbackDelay),
      exitFunction_(std::move(exitFunction)),
      fallbackExitFunction_(fallbackExitFunction ? std::move(fallbackExitFunction)
                                                 : exitFunction_) {}

ExitGate& ExitGate::shared() {
    static auto* gate = new ExitGate(
        [](UniqueFunction task) { processMainThread().post(std::move(task)); },
        [](Duration delay, UniqueFunction task) {
            auto timer = std::make_shared<asio::steady_timer>(sharedPool().context(), delay);
            timer->async_wait(
                [timer, task = std::move(task)](const std::error_code&) mutable { task(); });
        },
        std::chrono::seconds(2), [](int status) { std::exit(status); },
        [](int status) { quickExit(status); });
    return *gate;
}

void ExitGate::quickExit(int status) noexcept {
    // A main thread stuck in the middle of a write holds its stream's lock; waiting
    // for it would keep the process from ending at all.
    for (FILE* stream : {stdout, stderr}) {
        if (::ftrylockfile(stream) == 0) {
            ::fflush_unlocked(stream);
            ::funlockfile(stream);
        }
    }
    std::quick_exit(status);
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
        runBeforeExit();
        log("exit(" + std::to_string(status) + ") on the main thread");
        exitFunction_(status);
    });
    fallbackQueue_(fallbackDelay_, [this, status, log] {
        if (!claim()) return;
        runBeforeExit();
        log("exit(" + std::to_string(status) +
            ") from a background thread: the main thread did not take it in time");
        // Not exit(): its static destructors would tear down libraries (the GL
        // driver's, say) under the main thread, which may still be using them.
        fallbackExitFunction_(status);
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

void ExitGate::beforeExit(UniqueFunction action) {
    std::lock_guard lock(actionsMutex_);
    if (!beforeExitTaken_) beforeExit_.push_back(std::move(action));
}

void ExitGate::runBeforeExit() {
    std::vector<UniqueFunction> actions;
    {
        std::unique_lock lock(actionsMutex_);
        if (beforeExitTaken_) {
            // The process must not end while another thread still does the work. The
            // thread doing it may come back here (an action that ends the process
            // reaches the process-exit hook) and must not wait for itself.
            if (runner_ != std::this_thread::get_id()) {
                beforeExitFinished_.wait(lock, [this] { return beforeExitDone_; });
            }
            return;
        }
        beforeExitTaken_ = true;
        runner_ = std::this_thread::get_id();
        actions.swap(beforeExit_);
    }
    for (auto& action : actions) {
        // The process is ending: one failed action must not keep the others from
        // running, nor end it with an exception.
        try {
            action();
        } catch (...) {
        }
    }
    {
        std::lock_guard lock(actionsMutex_);
        beforeExitDone_ = true;
    }
    beforeExitFinished_.notify_all();
}

}  // namespace halcyra

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/UniqueFunction.h"

namespace halcyra {

// Lets the process exit exactly once, whoever asks first. An exit is offered to
// the main thread and, if the main thread has not taken it within the fallback
// delay (a menu held open, say), performed from a background thread.
//
// Thread affinity: any thread. `claimed` is one atomic flag changed only by
// compare-and-exchange, so exactly one of any number of racing claims wins.
class ExitGate {
public:
    using Duration = std::chrono::steady_clock::duration;
    using Log = std::function<void(const std::string&)>;
    // Runs a task on the main thread, later.
    using MainQueue = std::function<void(UniqueFunction)>;
    // Runs a task on a background thread after a delay.
    using FallbackQueue = std::function<void(Duration, UniqueFunction)>;
    using ExitFunction = std::function<void(int)>;

    // `fallbackExitFunction` ends the process from the fallback queue; none: the
    // same as `exitFunction`.
    ExitGate(MainQueue mainQueue, FallbackQueue fallbackQueue, Duration fallbackDelay,
             ExitFunction exitFunction, ExitFunction fallbackExitFunction = {});
    ExitGate(const ExitGate&) = delete;
    ExitGate& operator=(const ExitGate&) = delete;

    // The process's gate: the default main context, the shared pool's timers, 2 s,
    // the C library's exit() on the main thread and quickExit() on the fallback
    // queue. Never destroyed.
    static ExitGate& shared();

    // Ends the process from a thread other than the main one: runs the handlers
    // registered with at_quick_exit (the child registry's and the work folders'
    // clean-up), writes out what the standard streams hold unless another thread is
    // using them, and ends with `status`. Unlike exit() it runs no static destructor,
    // so the libraries a still-running main thread uses stay intact to the end.
    [[noreturn]] static void quickExit(int status) noexcept;

    // True for the one caller that claimed the gate.
    bool claim();
    bool isClaimed() const;

    // The single exit: offered to the main thread, else taken by the fallback queue
    // after the fallback delay. When the gate is already claimed, nothing happens
    // (whoever claimed it is responsible for ending the process). Returns at once.
    void exit(int status, Log log);

    // The watchdog: after `delay`, unless the gate was claimed meanwhile, logs that
    // the shell is still running and exits through `exit(status, log)`.
    void exit(int status, Duration delay, Log log);

    // Work the process owes before it ends, whoever ends it: run in the order added,
    // by the caller of `exit` that wins the gate (before its exit line), or by
    // `runBeforeExit`. Any thread; an action added after the work ran never runs.
    void beforeExit(UniqueFunction action);
    // Runs the work added so far, each action once, for a caller that claimed the
    // gate and ends the process another way (the framework's termination, the
    // process-exit hook). A second caller waits until the first has finished, and
    // then finds nothing left to run.
    void runBeforeExit();

private:
    std::atomic<bool> claimed_{false};
    // Guards the work before exit and its progress (the next five fields).
    std::mutex actionsMutex_;
    std::vector<UniqueFunction> beforeExit_;
    // Set when the work is taken to run, and when it has run; `runner_` took it.
    bool beforeExitTaken_ = false;
    bool beforeExitDone_ = false;
    std::thread::id runner_;
    std::condition_variable beforeExitFinished_;
    MainQueue mainQueue_;
    FallbackQueue fallbackQueue_;
    Duration fallbackDelay_;
    ExitFunction exitFunction_;
    ExitFunction fallbackExitFunction_;
};

}  // namespace halcyra

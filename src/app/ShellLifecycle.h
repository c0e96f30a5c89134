#pragma once

#include <asio/signal_set.hpp>

#include <memory>

#include "core/platform/MainThread.h"
#include "core/supervision/AppState.h"
#include "core/supervision/LockedValue.h"
#include "core/supervision/LogFile.h"
#include "core/supervision/ProcessSupervisor.h"
#include "core/supervision/QuitCoordinator.h"

namespace halcyra {

// The shell's life from creation to exit: the launch report, the one AppState,
// the current supervisor (replaced at each start), the quit coordination, and
// SIGTERM/SIGINT handled as orderly quits that exit with status 0.
//
// Thread affinity: created and started on the main thread; signals are handled on
// the shared pool, where their quit and exit call also run.
class ShellLifecycle {
public:
    explicit ShellLifecycle(MainThread& mainThread);
    ~ShellLifecycle();
    ShellLifecycle(const ShellLifecycle&) = delete;
    ShellLifecycle& operator=(const ShellLifecycle&) = delete;

    // Installs the signal handlers and the child registry's exit hook.
    void launch();
    // Shows the developer address, or replaces the supervisor with a new one
    // (the previous one is stopped first, with a 3 s grace).
    void start();

    AppState& state() { return state_; }
    void log(const std::string& line) const;

private:
    void waitForSignal();

    MainThread& main_;
    AppState state_;
    std::shared_ptr<LogFile> appLog_;
    LockedValue<std::shared_ptr<ProcessSupervisor>> currentSupervisor_{nullptr};
    std::unique_ptr<QuitCoordinator> quit_;
    std::unique_ptr<asio::signal_set> signals_;
};

}  // namespace halcyra

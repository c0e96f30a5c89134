/*
 * Ties together the shell's state, log, supervisor and quit coordination. The constructor scrubs
 * the environment, opens the log and builds the coordinator; launch then arms the signal wait, and
 * start puts a supervisor in place and can be called again to replace it. A signal goes through
 * the coordinator, whose two steps stop the current supervisor and terminate the registry's
 * children, and then to the exit gate. start and the quit step share the supervisor through
 * currentSupervisor_.
 */
#include "app/ShellLifecycle.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>

#include "core/platform/Pools.h"
#include "core/supervision/ChildRegistry.h"
#include "core/supervision/ExitGate.h"
#include "core/supervision/LaunchEnvironment.h"
#include "core/supervision/Paths.h"

namespace halcyra {

using namespace std::chrono_literals;

ShellLifecycle::ShellLifecycle(MainThread& mainThread) : main_(mainThread) {
    const auto& launch = LaunchEnvironment::live();
    // Before anything else can start a process that would inherit them.
    launch.scrubProcessEnvironment();
    const auto& paths = Paths::live();
    appLog_ = std::make_shared<LogFile>(paths.logs / "app.log");
    for (const auto& text : launch.logLines(paths.home)) appLog_->line(text);

    // Holds the log by shared pointer, so a line can still be written after this object is gone.
    auto logLine = [log = appLog_](const std::string& line) { log->line(line); };
    quit_ = std::make_unique<QuitCoordinator>(
        8s, 2s, logLine,
        [this]() -> asio::awaitable<void> {
            // Looked up when the quit runs, so it is the latest one start stored; the local copy
            // keeps it alive across the wait even if start swaps it meanwhile.
            if (auto supervisor = currentSupervisor_.get()) {
                co_await supervisor->stop(3s, asio::use_awaitable);
            }
        },
        []() -> asio::awaitable<std::vector<int>> {
            auto survivors = co_await ChildRegistry::shared().terminateAll(1s, asio::use_awaitable);
            co_return std::vector<int>(survivors.begin(), survivors.end());
        },
        sharedPool().executor());
    state_.overrideNotice.set(launch.notice(paths.home));
}

ShellLifecycle::~ShellLifecycle() = default;

void ShellLifecycle::log(const std::string& line) const {
    appLog_->line(line);
}

void ShellLifecycle::launch() {
    signals_ = std::make_unique<asio::signal_set>(sharedPool().context(), SIGTERM, SIGINT);
    waitForSignal();
    ChildRegistry::installAtExitHandler();
}

void ShellLifecycle::waitForSignal() {
    signals_->async_wait([this](const std::error_code& error, int number) {
        // Destroying the signal set cancels the wait with an error, and the handler must then
        // return without using this object, which may be gone.
        if (error) return;
        const std::string name = number == SIGTERM ? "SIGTERM" : "SIGINT";
        auto logLine = [log = appLog_](const std::string& line) { log->line(line); };
        // Requested before the quit begins, so it does not depend on the quit's callback running.
        ExitGate::shared().exit(0, 20s, logLine);
        quit_->quit(name, [name, logLine](QuitCoordinator::Outcome outcome) {
            logLine(name + ": " + std::string(rawValue(outcome)) + "; exiting");
            ExitGate::shared().exit(0, logLine);
        });
        // Every delivery asks again.
        waitForSignal();
    });
}

void ShellLifecycle::start() {
    state_.bootMessage.set(std::nullopt);
    if (auto url = LaunchEnvironment::live().devURL()) {
        // The address goes in before the status, so whoever reacts to ready can already read it.
        state_.url.set(url);
        state_.status.set(ShellStatus::ready());
        return;
    }
    state_.status.set(ShellStatus::booting());
    state_.portNotice.set(std::nullopt);
    // Read before the swap, because the coroutine still has to stop it. On the first start it is
    // null and the new supervisor starts without waiting.
    auto previous = currentSupervisor_.get();
    auto next = ProcessSupervisor::create(ProcessSupervisor::liveOptions(state_, main_, appLog_),
                                          sharedPool().context());
    currentSupervisor_.set(next);
    asio::co_spawn(
        main_.executor(),
        [previous, next]() -> asio::awaitable<void> {
            if (previous) co_await previous->stop(3s, asio::use_awaitable);
            next->start();
        },
        asio::detached);
}

}  // namespace halcyra

#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/LocationMover.h"
#include "core/base/ThreadAffinity.h"
#include "core/platform/Bundle.h"
#include "core/platform/MainThread.h"
#include "core/platform/ProcessEnvironment.h"
#include "core/platform/UserDefaults.h"
#include "core/supervision/AppState.h"
#include "core/supervision/ChildRegistry.h"
#include "core/supervision/ExitGate.h"
#include "core/supervision/LaunchEnvironment.h"
#include "core/supervision/LogFile.h"
#include "core/supervision/MenuStallWatch.h"
#include "core/supervision/Paths.h"
#include "core/supervision/ProcessSupervisor.h"
#include "core/supervision/QuitCoordinator.h"
#include "core/supervision/SupervisorSlot.h"

namespace halcyra {

// The application delegate: decides the order in which the shell comes up, (re)starts
// the web server and the worker, and hands every way of quitting (the quit action,
// the last window closing, the session's end, SIGTERM, SIGINT) to the one quit
// coordination. HalcyraApp creates exactly one, at GTK's start-up, before any window
// exists, and keeps it for the life of the process.
//
// Thread affinity: the main thread (the thread of `Services::mainThread`), checked in
// debug builds. The signal handlers and the tasks they start run on the shared pool;
// the quit coordination's stop runs on its own strand, where it closes the
// SupervisorSlot and stops what the slot held. Nothing here throws into GTK; nothing
// here shows an alert.
class AppDelegate {
public:
    // What the delegate stands on. `live()` is the production wiring; tests give their
    // own (a private data folder, a registry and an exit gate of their own).
    struct Services {
        // The locations; logs/app.log is opened in `paths.logs`.
        Paths paths;
        const MainThread* mainThread = nullptr;
        const LaunchEnvironment* launch = nullptr;
        // Scrubbed of the ignored overrides during creation.
        ProcessEnvironment* processEnvironment = nullptr;
        // Where "NSQuitAlwaysKeepsWindows" is registered.
        UserDefaults* defaults = nullptr;
        ChildRegistry* registry = nullptr;
        ExitGate* exitGate = nullptr;
        // The bundle whose path, version and build the supervisor records; may be null.
        const Bundle* bundle = nullptr;
        // The shared pool: supervisors, the quit coordination, signals and timers.
        asio::io_context* pool = nullptr;
        // The launch-location check; without a bundle there is nothing to check.
        LocationMover::Services location;
        // Where the shell's work folders go (diagnostics, uploads, downloads). Those
        // that earlier runs left there are removed at creation; empty: none are.
        std::filesystem::path temporaryFolder;

        // Paths::live(), the process main thread, LaunchEnvironment::live(), the real
        // environment, the standard user defaults, ChildRegistry::shared(),
        // ExitGate::shared(), the main bundle, the shared pool and the user's
        // temporary folder.
        static Services live();
    };

    // The framework's answer to a termination request.
    enum class TerminateReply { now, later };
    // Tells the framework that a termination answered with `later` may now proceed.
    using ReplyToTerminate = std::function<void()>;

    // Creation: the AppState, the launch report in app.log, the quit coordination
    // (8 s stop deadline, 2 s repeat deadline), the menu-stall watch (20 s) and the
    // override notice. Scrubs the ignored overrides from the process environment first.
    // Work folders earlier runs left behind are removed on the blocking pool.
    explicit AppDelegate(Services services);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Registers "NSQuitAlwaysKeepsWindows" = false (registration domain only).
    void applicationWillFinishLaunching();
    // Launch: SIGTERM and SIGINT become orderly quits, the child registry's exit hook
    // is installed and its clean-up is the exit gate's first work before exit,
    // `startUpdater` runs, then the launch-location check runs in a main-thread task
    // and start() follows it unless the application moved and is starting its copy.
    void applicationDidFinishLaunching();
    // Addresses (file paths) handed to the application, in order. Held until the menu
    // bridge takes them; nothing happens for an empty list.
    void open(const std::vector<std::string>& paths);
    // The quit hand-off. With no supervisor: `now`. Otherwise `later`: the first request
    // arms the 20 s exit watchdog and, once the quit coordination has an outcome, logs it
    // and calls `reply`; 3 s after that reply it exits through the exit gate itself.
    // Later requests share the outcome and do nothing else. `reply` runs on the main
    // thread; it is used by the first request only.
    TerminateReply applicationShouldTerminate(ReplyToTerminate reply);
    // The last clean-up before the framework ends the process: claims the exit gate,
    // terminates every registered child still alive (blocking, 1.5 s grace) and runs
    // the exit gate's work before exit (blocking).
    void applicationWillTerminate();
    // Menu tracking, for the menu-stall watch.
    void menuBeganTracking();
    void menuEndedTracking();

    // Shows the developer address, or replaces the supervisor: the first one starts at
    // once (its work runs on the pool, whatever the main thread is doing); a later one
    // starts once the previous one has stopped (3 s grace). Once a quit has begun it
    // does nothing: the quit has stopped, or is stopping, every launch. Returns at once.
    void start();
    // Restarts the worker of the current supervisor (none: nothing happens).
    void restartWorker();

    AppState& state() { return state_; }
    const Paths& paths() const { return services_.paths; }
    // Where the shell's preferences live.
    UserDefaults* defaults() const { return services_.defaults; }
    const LaunchEnvironment* launch() const { return services_.launch; }
    const Bundle* bundle() const { return services_.bundle; }
    // Appends one line to app.log.
    void log(const std::string& line) const;
    // The current supervisor; null before the first start and with a developer address.
    const std::shared_ptr<ProcessSupervisor>& supervisor() const { return supervisor_; }
    // The opened paths not yet taken by the menus, oldest first.
    std::vector<std::string> takeOpenedPaths();
    bool isTerminating() const { return terminating_; }
    // The gate every way out passes; work owed before the process ends goes there.
    ExitGate* exitGate() const { return services_.exitGate; }
    // Starts update checking; run during launch, before the location check. Work it
    // hands to exitGate() runs after the children have stopped.
    std::function<void()> startUpdater;

private:
    ProcessSupervisor::Options supervisorOptions();
    asio::awaitable<void> offerMoveThenStart(std::weak_ptr<bool> alive, LocationMover::Offer offer,
                                             LocationMover::Services location);

    ThreadAffinity affinity_;
    Services services_;
    AppState state_;
    std::shared_ptr<ProcessSupervisor> supervisor_;
    // SIGTERM and SIGINT; its pending wait holds it too, until the wait is cancelled.
    std::shared_ptr<asio::signal_set> signals_;
    std::shared_ptr<LogFile> appLog_;
    // The supervisors as the quit's stop reads them, from its own executor.
    std::shared_ptr<SupervisorSlot> launches_ = std::make_shared<SupervisorSlot>();
    std::shared_ptr<QuitCoordinator> quit_;
    std::unique_ptr<MenuStallWatch> menuWatch_;
    bool terminating_ = false;
    // Lets tasks that outlive a call tell whether the delegate still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<std::string> openedPaths_;
};

}  // namespace halcyra

#include "app/AppDelegate.h"

#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>

#include "core/base/WorkFolder.h"
#include "core/platform/Pools.h"
#include "core/platform/UserAccount.h"
#include "core/supervision/ChildEnvironment.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using Log = std::function<void(const std::string&)>;

// How long the hand-off waits after replying before it exits on its own.
constexpr auto kAfterReply = 3s;

// "3.0 seconds": the wait as the hand-off's log line prints it.
std::string secondsWord(std::chrono::duration<double> duration) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f seconds", duration.count());
    return text;
}

// The terminate-later half of the quit hand-off, on the main thread. Everything it
// touches is held here, so it may outlive the delegate (a test tearing down early).
asio::awaitable<void> handOff(std::shared_ptr<QuitCoordinator> quit, bool first, Log log,
                              AppDelegate::ReplyToTerminate reply, ExitGate* gate,
                              asio::io_context* pool) {
    const auto outcome = co_await quit->quit("quit", asio::use_awaitable);
    if (!first) co_return;
    log("replying to GTK's terminate (" + std::string(rawValue(outcome)) + ")");
    reply();
    // The timer lives on the pool; its completion comes back to this main-thread task.
    asio::steady_timer wait(*pool, kAfterReply);
    std::error_code cutShort;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, cutShort));
    log("GTK had not exited " + secondsWord(kAfterReply) + " after the reply");
    gate->exit(0, log);
}

// One orderly quit per signal delivery, on the shared pool.
asio::awaitable<void> signalQuit(std::string name, std::shared_ptr<QuitCoordinator> quit, Log log,
                                 ExitGate* gate) {
    const auto outcome = co_await quit->quit(name, asio::use_awaitable);
    log(name + ": " + std::string(rawValue(outcome)) + "; exiting");
    gate->exit(0, log);
}

// The names of the work folders diagnostics, uploads and update downloads make in
// the temporary folder.
constexpr std::string_view kWorkFolderPrefixes[] = {"halcyra-diagnostics-", "halcyra-upload-",
                                                    "halcyra-update-"};

// Stops the previous launch before the next starts, so that two web servers never
// compete for the port or the server record. A quit that begins meanwhile stops
// `next` too, and its start then does nothing.
asio::awaitable<void> replaceSupervisor(std::shared_ptr<SupervisorSlot> launches,
                                        std::shared_ptr<ProcessSupervisor> previous,
                                        std::shared_ptr<ProcessSupervisor> next) {
    if (previous) {
        co_await previous->stop(3s, asio::use_awaitable);
        launches->retire(previous);
    }
    next->start();
}

// The quit's orderly stop: no launch may begin from here on, and every one that did
// is stopped, also one that a restart is still replacing.
asio::awaitable<void> stopLaunches(std::shared_ptr<SupervisorSlot> launches) {
    for (const auto& supervisor : launches->close()) {
        co_await supervisor->stop(3s, asio::use_awaitable);
    }
}

// What a signal delivery needs; held by the pending wait itself, so that the chain
// never reaches into the delegate (which may be gone in a test by then).
struct SignalQuit {
    std::shared_ptr<LogFile> appLog;
    std::shared_ptr<QuitCoordinator> quit;
    ExitGate* gate;
    asio::io_context* pool;
};

// Waits for the next SIGTERM or SIGINT; every delivery asks for a quit again. A
// cancelled wait (the delegate going away) ends the chain.
void waitForSignal(std::shared_ptr<asio::signal_set> signals, SignalQuit context) {
    signals->async_wait([signals, context](const std::error_code& error, int number) {
        if (error) return;
        const std::string name = number == SIGTERM ? "SIGTERM" : "SIGINT";
        Log logLine = [log = context.appLog](const std::string& line) { log->line(line); };
        context.gate->exit(0, 20s, logLine);
        asio::co_spawn(*context.pool, signalQuit(name, context.quit, logLine, context.gate),
                       asio::detached);
        waitForSignal(signals, context);
    });
}

asio::awaitable<void> restartWorkerOf(std::shared_ptr<ProcessSupervisor> supervisor) {
    co_await supervisor->restartWorker(asio::use_awaitable);
}

}  // namespace

AppDelegate::Services AppDelegate::Services::live() {
    return Services{.paths = Paths::live(),
                    .mainThread = &processMainThread(),
                    .launch = &LaunchEnvironment::live(),
                    .processEnvironment = &halcyra::processEnvironment(),
                    .defaults = &standardUserDefaults(),
                    .registry = &ChildRegistry::shared(),
                    .exitGate = &ExitGate::shared(),
                    .bundle = &mainBundle(),
                    .pool = &sharedPool().context(),
                    .location =
                        [] {
                            auto location = LocationMover::Services::live();
                            location.developerMode = LaunchEnvironment::live().developerMode;
                            return location;
                        }(),
                    .temporaryFolder = userTemporaryDirectory()};
}

AppDelegate::AppDelegate(Services services) : services_(std::move(services)) {
    const auto& launch = *services_.launch;
    // Before anything else can start a process that would inherit them.
    launch.scrubProcessEnvironment(*services_.processEnvironment);
    const auto& paths = services_.paths;
    appLog_ = std::make_shared<LogFile>(paths.logs / "app.log");
    for (const auto& text : launch.logLines(paths.home)) appLog_->line(text);

    Log logLine = [log = appLog_](const std::string& line) { log->line(line); };
    auto* registry = services_.registry;
    quit_ = std::make_shared<QuitCoordinator>(
        8s, 2s, logLine, [launches = launches_] { return stopLaunches(launches); },
        [registry]() -> asio::awaitable<std::vector<int>> {
            auto survivors = co_await registry->terminateAll(1s, asio::use_awaitable);
            co_return std::vector<int>(survivors.begin(), survivors.end());
        },
        services_.pool->get_executor());
    menuWatch_ = std::make_unique<MenuStallWatch>(20s, services_.pool->get_executor(), logLine);
    state_.overrideNotice.set(launch.notice(paths.home));

    // Leftovers of runs that ended before they could clean up (killed, or the power
    // went); folders another running shell still uses are held by it and stay.
    if (!services_.temporaryFolder.empty()) {
        asio::post(blockingPool().executor(), [folder = services_.temporaryFolder, log = appLog_] {
            for (const auto& removed : WorkFolder::sweep(folder, kWorkFolderPrefixes)) {
                log->line("removed the leftover work folder " + removed.string());
            }
        });
    }
}

AppDelegate::~AppDelegate() {
    if (signals_) {
        std::error_code ignored;
        signals_->cancel(ignored);
    }
}

void AppDelegate::log(const std::string& line) const {
    appLog_->line(line);
}

void AppDelegate::applicationWillFinishLaunching() {
    affinity_.assertOwnerThread();
    services_.defaults->registerDefaults({{"NSQuitAlwaysKeepsWindows", false}});
}

void AppDelegate::applicationDidFinishLaunching() {
    affinity_.assertOwnerThread();
    // SIGTERM and SIGINT never end the process by themselves: asio's handler replaces
    // the default disposition and each delivery becomes an orderly quit.
    signals_ = std::make_shared<asio::signal_set>(*services_.pool, SIGTERM, SIGINT);
    waitForSignal(signals_, SignalQuit{appLog_, quit_, services_.exitGate, services_.pool});
    ChildRegistry::installAtExitHandler();
    // First of the work owed at the end, whoever ends the process: what comes after
    // it (an update's install) must find the children stopped.
    services_.exitGate->beforeExit(
        [alive = std::weak_ptr<bool>(alive_), registry = services_.registry] {
            if (!alive.expired()) registry->terminateAllNow(1.5);
        });
    if (startUpdater) startUpdater();
    // The children start only once the location check has answered: a move ends
    // this launch before anything was started.
    // Only a question to the person waits; otherwise the start follows at once.
    Log logLine = [log = appLog_](const std::string& line) { log->line(line); };
    LocationMover::Services location = services_.location;
    auto offer = LocationMover::prepare(state_, logLine, *services_.defaults, location);
    if (!offer) return start();
    asio::co_spawn(services_.mainThread->executor(),
                   offerMoveThenStart(alive_, std::move(*offer), std::move(location)),
                   asio::detached);
}

asio::awaitable<void> AppDelegate::offerMoveThenStart(std::weak_ptr<bool> alive,
                                                      LocationMover::Offer offer,
                                                      LocationMover::Services location) {
    // The task may first run after the delegate is gone.
    if (alive.expired()) co_return;
    Log logLine = [log = appLog_](const std::string& line) { log->line(line); };
    auto asking = LocationMover::offer(std::move(offer), state_, std::move(logLine),
                                       *services_.defaults, std::move(location));
    const bool moved = co_await std::move(asking);
    if (!moved && !alive.expired()) start();
}

void AppDelegate::open(const std::vector<std::string>& paths) {
    affinity_.assertOwnerThread();
    if (paths.empty()) return;
    std::string listed;
    for (const auto& path : paths) {
        if (!listed.empty()) listed += ", ";
        listed += path;
    }
    log("asked to open " + listed);
    openedPaths_.insert(openedPaths_.end(), paths.begin(), paths.end());
}

std::vector<std::string> AppDelegate::takeOpenedPaths() {
    return std::exchange(openedPaths_, {});
}

AppDelegate::TerminateReply AppDelegate::applicationShouldTerminate(ReplyToTerminate reply) {
    affinity_.assertOwnerThread();
    if (!supervisor_) return TerminateReply::now;
    const bool first = !terminating_;
    terminating_ = true;
    Log logLine = [log = appLog_](const std::string& line) { log->line(line); };
    if (first) services_.exitGate->exit(0, 20s, logLine);
    asio::co_spawn(
        services_.mainThread->executor(),
        handOff(quit_, first, logLine, std::move(reply), services_.exitGate, services_.pool),
        asio::detached);
    return TerminateReply::later;
}

void AppDelegate::applicationWillTerminate() {
    affinity_.assertOwnerThread();
    log("GTK is terminating; exit");
    // Whoever claims the gate ends the process; from here on that is the framework.
    services_.exitGate->claim();
    services_.registry->terminateAllNow(1.5);
    services_.exitGate->runBeforeExit();
}

void AppDelegate::menuBeganTracking() {
    menuWatch_->began();
}

void AppDelegate::menuEndedTracking() {
    menuWatch_->ended();
}

ProcessSupervisor::Options AppDelegate::supervisorOptions() {
    ProcessSupervisor::Options options{.paths = services_.paths};
    options.state = &state_;
    options.mainThread = services_.mainThread;
    options.parentPid = ::getpid();
    options.firstPort = ProcessSupervisor::firstPort(services_.launch->environment);
    options.registry = services_.registry;
    if (const auto* bundle = services_.bundle) {
        options.bundlePath = bundle->bundlePath().value_or(std::filesystem::path()).string();
        options.appVersion = ChildEnvironment::bundleVersion(*bundle);
        options.appBuild = ChildEnvironment::bundleBuild(*bundle);
        options.bundle = bundle;
    }
    options.appLog = appLog_;
    options.launch = services_.launch;
    return options;
}

void AppDelegate::start() {
    affinity_.assertOwnerThread();
    // The quit has stopped, or is stopping, everything; the screen stays as it is.
    if (launches_->isClosed()) return;
    state_.bootMessage.set(std::nullopt);
    if (auto url = services_.launch->devURL()) {
        state_.url.set(url);
        state_.status.set(ShellStatus::ready());
        return;
    }
    state_.status.set(ShellStatus::booting());
    state_.portNotice.set(std::nullopt);
    auto next = ProcessSupervisor::create(supervisorOptions(), *services_.pool);
    // A quit on another thread may have begun since the check above; the slot decides.
    auto replacement = launches_->replace(next);
    if (!replacement.accepted) return;
    supervisor_ = next;
    // The first launch starts at once, on the pool, while GTK is still making the
    // first window: the children are what the person waits for, and nothing of theirs
    // needs the window. Only a replacement waits, for its predecessor's stop.
    if (!replacement.previous) return next->start();
    asio::co_spawn(services_.mainThread->executor(),
                   replaceSupervisor(launches_, std::move(replacement.previous), next),
                   asio::detached);
}

void AppDelegate::restartWorker() {
    affinity_.assertOwnerThread();
    // Read now, so that the restart always acts on the latest launch.
    if (!supervisor_) return;
    asio::co_spawn(services_.mainThread->executor(), restartWorkerOf(supervisor_), asio::detached);
}

}  // namespace halcyra

/*
 * Runs one launch as coroutines on a strand: startStep claims a port, stops leftovers, spawns the
 * web server, waits for its health, publishes the address and then launches the worker. Child
 * exits come back through the handler that spawn installs and reach childExited, which turns them
 * into AppState changes. stopStep sets stopped_ and starts the single tearDown; because a co_await
 * lets other operations in, longer steps look at stopped_ again before they go on. The records
 * written after a spawn are what a later launch reads, in claimPort and stopLeftovers, to
 * recognise children it did not start itself.
 */
#include "core/supervision/ProcessSupervisor.h"

#include <sys/stat.h>
#include <unistd.h>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <memory>
#include <system_error>

#include "core/platform/UserAccount.h"
#include "core/supervision/FirstPort.h"
#include "core/supervision/LeftoverChild.h"
#include "core/supervision/PortClaim.h"
#include "core/supervision/ProcessFacts.h"
#include "core/supervision/ProcessTermination.h"
#include "core/supervision/ServerOwnership.h"
#include "core/supervision/ServerRecord.h"
#include "core/supervision/Spawn.h"
#include "core/supervision/WorkerRecord.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// Builds the id list for log lines: {12, 34} gives "12, 34", and an empty list gives an empty
// text.
std::string joinIds(const std::vector<std::int32_t>& ids) {
    std::string text;
    for (auto id : ids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

}  // namespace

ProcessSupervisor::Options ProcessSupervisor::liveOptions(AppState& state,
                                                          const MainThread& mainThread,
                                                          std::shared_ptr<LogFile> appLog) {
    const auto& bundle = mainBundle();
    Options options{.paths = Paths::live()};
    options.state = &state;
    options.mainThread = &mainThread;
    // The shell's own id. It goes into the children's environment and into both records as appPid,
    // from which a later launch judges whether the shell that owned a child still runs.
    options.parentPid = ::getpid();
    options.firstPort = firstPort(LaunchEnvironment::live().environment);
    options.registry = &ChildRegistry::shared();
    // A bundle without a path leaves this empty; claimPort then passes "no own bundle" to the
    // ownership decision instead of an empty path.
    options.bundlePath = bundle.bundlePath().value_or(std::filesystem::path()).string();
    options.appVersion = ChildEnvironment::bundleVersion(bundle);
    options.appBuild = ChildEnvironment::bundleBuild(bundle);
    options.appLog = std::move(appLog);
    options.bundle = &bundle;
    options.launch = &LaunchEnvironment::live();
    options.fetch = HealthProbe::curlFetch();
    return options;
}

std::shared_ptr<ProcessSupervisor> ProcessSupervisor::create(Options options,
                                                             asio::io_context& context) {
    // std::make_shared needs a public constructor; the private PassKey type steers callers here.
    // Shared ownership is a precondition: start, stop and the others call shared_from_this.
    return std::make_shared<ProcessSupervisor>(PassKey{}, std::move(options), context);
}

ProcessSupervisor::ProcessSupervisor(PassKey, Options options, asio::io_context& context)
    : options_(std::move(options)), context_(context), strand_(asio::make_strand(context)) {
    // Options filled in by hand may leave the fetch unset; the health wait needs one.
    if (!options_.fetch) options_.fetch = HealthProbe::curlFetch();
}

ProcessSupervisor::~ProcessSupervisor() = default;

int ProcessSupervisor::firstPort(const EnvironmentMap& environment) {
    // The qualification matters: a plain firstPort would find this member first and call itself
    // without end.
    return halcyra::firstPort(environment);
}

void ProcessSupervisor::start() {
    // The coroutine holds a shared pointer, so the supervisor outlives its start even if the
    // caller lets go. Nobody receives the result of a detached task, which is why startStep
    // reports its failures through the log and AppState.
    asio::co_spawn(strand_, startStep(shared_from_this()), asio::detached);
}

void ProcessSupervisor::log(const std::string& line) const {
    // Silent until startStep has opened or adopted the log, so a supervisor that is stopped before
    // it started can still run its tear-down.
    if (appLog_) appLog_->line(line);
}

// Callers name the change before awaiting: GCC 12 destroys the captures of a lambda
// written inside a co_await expression twice.
template <typename Change>
asio::awaitable<void> ProcessSupervisor::onMain(Change change) {
    // From here to the post below the coroutine is on the main thread and must not touch
    // strand-only members; `change` is therefore handed just the AppState. The strand is free
    // meanwhile, so callers have to expect stopped_ and the process pointers to differ afterwards.
    co_await onMainThread(*options_.mainThread, asio::use_awaitable);
    change(*options_.state);
    // Back onto the strand: the coroutine's own executor.
    co_await asio::post(strand_, asio::use_awaitable);
}

// Reports a failure of the launch as a whole and resumes once the status is set. It stops nothing:
// a web server that failed its health check keeps running until tearDown ends it.
asio::awaitable<void> ProcessSupervisor::fail(std::string message) {
    auto change = [message = std::move(message)](AppState& state) {
        state.status.set(ShellStatus::failed(message));
    };
    co_await onMain(std::move(change));
}

// Changes the worker status alone; the shell status and the published address stay as they are, so
// the web page remains in use without a worker.
asio::awaitable<void> ProcessSupervisor::setWorkerOffline(std::string message) {
    auto change = [message = std::move(message)](AppState& state) {
        state.worker.set(WorkerStatus::offline(message));
    };
    co_await onMain(std::move(change));
}

EnvironmentMap ProcessSupervisor::childEnvironment() const {
    ChildEnvironment::Inputs inputs(options_.paths);
    // startStep sets port_ before it calls this, and restartWorkerStep returns early without a
    // port, so children launched by either get the claimed port and not the 0.
    inputs.port = port_.value_or(0);
    inputs.parentPid = options_.parentPid;
    inputs.androidSdk = ChildEnvironment::detectAndroidSdk(userHomeDirectory().string());
    inputs.appVersion = options_.appVersion;
    inputs.appBuild = options_.appBuild;
    if (options_.bundle != nullptr) {
        inputs.appBuildNumber = ChildEnvironment::bundleBuildNumber(*options_.bundle);
        inputs.serviceURL = ChildEnvironment::bundleServiceURL(*options_.bundle);
        inputs.release = ChildEnvironment::bundleIsRelease(*options_.bundle);
    }
    if (options_.launch != nullptr) {
        inputs.inherited = options_.launch->environment;
        inputs.overrides = options_.launch->honouredNames();
    }
    return ChildEnvironment::make(inputs);
}

ChildProcess::LaunchResult ProcessSupervisor::spawn(const std::filesystem::path& executable,
                                                    std::vector<std::string> arguments,
                                                    const std::filesystem::path& currentDirectory,
                                                    const EnvironmentMap& environment,
                                                    std::shared_ptr<LogFile> log, ChildKind kind) {
    // Weak, because the supervisor owns the child and the child owns this handler: a shared
    // pointer here would be a cycle that keeps both alive.
    std::weak_ptr<ProcessSupervisor> weak = weak_from_this();
    ChildRegistry* registry = options_.registry;
    // Filled in once the launch succeeded; the exit handler cannot run before the
    // child exists, and it reads the id only after that.
    auto pid = std::make_shared<std::atomic<pid_t>>(-1);
    auto result = ChildProcess::launch(
        context_,
        SpawnOptions{.executable = executable,
                     .arguments = std::move(arguments),
                     .environment = environment,
                     .currentDirectory = currentDirectory,
                     // Each child leads its own group, so that a termination can take
                     // everything it started down with it.
                     .ownProcessGroup = true},
        std::move(log), [weak, registry, pid, kind](int status) {
            // Uses the captured registry pointer rather than the supervisor's options, so the id
            // is dropped even when the supervisor is already gone.
            if (registry != nullptr) registry->remove(pid->load());
            if (auto self = weak.lock()) {
                // Moves the report onto the strand, where stopped_ and the log may be read. The
                // shared pointer just locked keeps the supervisor alive until childExited ends.
                asio::co_spawn(self->strand_, childExited(self, kind, status), asio::detached);
            }
        });
    // The result holds either the child or an error text. A failed launch registers nothing, and
    // the text goes back to the caller, who words the message.
    if (auto* child = std::get_if<std::shared_ptr<ChildProcess>>(&result)) {
        pid->store((*child)->pid());
        if (registry != nullptr) registry->add((*child)->pid());
    }
    return result;
}

std::optional<std::string> ProcessSupervisor::launchWorker(const EnvironmentMap& environment) {
    // The folders and links come first, since the worker is started with the data folder as its
    // working folder. On an error here nothing is spawned and workerProcess_ keeps its value.
    if (auto error = prepareWorkDir(options_.paths)) return error;
    auto result = spawn(options_.paths.python,
                        {"-m", "halcyra.worker", "--repo", options_.paths.home.string()},
                        options_.paths.home, environment, workerLog_, ChildKind::worker);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    workerProcess_ = std::get<std::shared_ptr<ChildProcess>>(result);
    writeWorkerRecord(workerProcess_->pid());
    return std::nullopt;
}

void ProcessSupervisor::writeWorkerRecord(std::int32_t pid) {
    const auto facts = ProcessInspector::facts(pid);
    // Without facts there is no start time, and a record with only an id could later match an
    // unrelated process that was given the same number. No record is written then.
    if (!facts) return;
    const WorkerRecord record{.pid = pid,
                              .startTime = facts->startTime,
                              .appPid = options_.parentPid,
                              .bundlePath = options_.bundlePath};
    // A failed write is logged and the worker runs on; the cost is that a later launch cannot find
    // it through this record.
    if (auto error = record.write(options_.paths.home)) {
        log("could not write " + WorkerRecord::url(options_.paths.home).string() + ": " + *error);
    }
}

void ProcessSupervisor::forgetWorkerRecord(std::int32_t pid) {
    // Only our own worker's record: another launch's (a copy still running on this
    // data folder) stays for that launch.
    const auto record = WorkerRecord::read(options_.paths.home);
    if (record && record->pid == pid) WorkerRecord::remove(options_.paths.home);
}

void ProcessSupervisor::writeServerRecord(std::int32_t pid, int port) {
    const auto facts = ProcessInspector::facts(pid);
    if (!facts) return;
    // Carries more than the worker's record because claimPort passes it to ServerOwnership::decide
    // when the preferred port is taken.
    ServerRecord record{.pid = pid,
                        .startTime = facts->startTime,
                        .port = port,
                        .bundlePath = options_.bundlePath,
                        .version = options_.appVersion,
                        .build = options_.appBuild.sha,
                        .appPid = options_.parentPid};
    if (auto error = record.write(options_.paths.home)) {
        log("could not write " + ServerRecord::url(options_.paths.home).string() + ": " + *error);
    }
}

asio::awaitable<void> ProcessSupervisor::startStep(Self self) {
    // Stopped before its start ran (a quit took this launch first): nothing of it
    // may run, not even its first log line.
    if (self->stopped_) co_return;
    auto& options = self->options_;
    // A log handed in is shared with its owner and stays open at tear-down; one opened here is
    // closed by tearDown. The same test on options.appLog decides both.
    self->appLog_ =
        options.appLog ? options.appLog : std::make_shared<LogFile>(options.paths.logs / "app.log");
    self->log("app pid " + std::to_string(options.parentPid) + " starting from " +
              options.bundlePath + " (version " + options.appVersion.value_or("?") + ", build " +
              options.appBuild.sha.value_or("?") + ")");

    // Runs before stopLeftovers, so an old web server on the preferred port is dealt with first
    // and its port can be used again for this launch.
    const Claim claim = co_await claimPort(self);
    if (self->stopped_) co_return;
    // Before anything of ours starts: a worker (or a server the claim did not meet
    // on the port) left by a shell that was killed would otherwise work on the same
    // data folder next to ours.
    co_await stopLeftovers(self);
    if (self->stopped_) co_return;
    // Must be set before childEnvironment below, which copies it for the children, and it also
    // opens the way for restartWorkerStep.
    self->port_ = claim.port;
    if (claim.notice) {
        auto showNotice = [notice = *claim.notice](AppState& state) {
            state.portNotice.set(notice);
        };
        co_await self->onMain(std::move(showNotice));
    }

    self->webLog_ = std::make_shared<LogFile>(options.paths.logs / "web.log");
    self->workerLog_ = std::make_shared<LogFile>(options.paths.logs / "worker.log");
    const auto environment = self->childEnvironment();

    auto launched =
        self->spawn(options.paths.node, {options.paths.webServerJs.string()},
                    options.paths.resources / "web", environment, self->webLog_, ChildKind::web);
    if (auto* error = std::get_if<std::string>(&launched)) {
        self->log("could not start the web server: " + *error);
        co_await self->fail("could not start the web server — see logs/web.log (" + *error + ")");
        co_return;
    }
    self->webProcess_ = std::get<std::shared_ptr<ChildProcess>>(launched);
    const std::int32_t webPid = self->webProcess_->pid();
    const int port = claim.port;
    // Written before the health wait, which may take as long as healthTimeout: if the shell is
    // killed meanwhile, the next launch still finds this server by its record.
    self->writeServerRecord(webPid, port);
    self->log("web server pid " + std::to_string(webPid) + " on port " + std::to_string(port));

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::optional<std::int32_t> wrongPid;
    bool healthy = false;
    try {
        // The spawned id goes along so that an answer from some other server on this port is told
        // apart from ours: that case arrives as WrongServer with the other id.
        co_await HealthProbe::waitUntilOk(base + "/api/health", options.healthTimeout,
                                          options.healthPoll, webPid, options.fetch,
                                          asio::use_awaitable);
        healthy = true;
    } catch (const HealthProbe::WrongServer& wrong) {
        wrongPid = wrong.pid;
    } catch (...) {
        // The time limit, or a cancelled wait: both read as "not healthy in time".
    }
    // Comes before both failure reports: a stop during the wait ends the web server on purpose,
    // and that must not be shown as a failed launch.
    if (self->stopped_) co_return;
    if (wrongPid) {
        self->log("port " + std::to_string(port) + " answered from pid " +
                  std::to_string(*wrongPid) + ", not the web server Halcyra started (pid " +
                  std::to_string(webPid) + ")");
        co_await self->fail("Another server (pid " + std::to_string(*wrongPid) +
                            ") answered on port " + std::to_string(port) +
                            " instead of the one Halcyra started — see logs/app.log");
        co_return;
    }
    if (!healthy) {
        self->log("web server did not become healthy in time");
        co_await self->fail("web server did not become healthy in time — see logs/web.log");
        co_return;
    }

    // Address and status change in one main-thread step, the address first, so whoever reacts to
    // "ready" finds the address already set.
    auto publish = [url = Url::parse(base)](AppState& state) {
        state.url.set(url);
        state.status.set(ShellStatus::ready());
    };
    co_await self->onMain(std::move(publish));
    if (self->stopped_) co_return;

    // The worker starts only once the web server has answered. If it cannot start, the shell stays
    // ready and only the worker is shown as offline.
    if (auto error = self->launchWorker(environment)) {
        co_await self->setWorkerOffline("worker failed to start — see logs/worker.log (" + *error +
                                        ")");
    }
}

asio::awaitable<void> ProcessSupervisor::childExited(Self self, ChildKind kind, int status) {
    // A handler may already have queued this when a stop began; an exit that is part of the
    // tear-down is not reported as unexpected.
    if (self->stopped_) co_return;
    const std::string text = std::to_string(status);
    self->log(std::string(rawValue(kind)) + " exited with status " + text);
    // Neither branch resets the process pointer. restartWorkerStep and tearDown still need the
    // exited child's id to remove its record and registry entry.
    if (kind == ChildKind::worker) {
        co_await self->setWorkerOffline("worker exited with status " + text +
                                        " — see logs/worker.log");
    } else {
        co_await self->fail("web server exited unexpectedly with status " + text +
                            " — see logs/web.log");
    }
}

asio::awaitable<ProcessSupervisor::Claim> ProcessSupervisor::claimPort(Self self) {
    const auto& options = self->options_;
    const int preferred = options.firstPort;
    if (isPortFree(preferred)) co_return Claim{preferred, std::nullopt};

    const auto record = ServerRecord::read(options.paths.home);
    std::vector<ServerOwnership::Holder> holders;
    for (auto pid : ProcessInspector::listeningPids(preferred)) {
        if (pid <= 0) continue;
        auto facts = ProcessInspector::facts(pid);
        if (!facts) continue;
        std::optional<ProcessFacts> parent;
        // Ids 0 and 1 are no launching shell: an orphan is commonly handed to process 1. A holder
        // with ppid 1 therefore goes into the decision with no parent, one with ppid 4200 with the
        // facts of 4200 if they can be read.
        if (facts->ppid >= 2) parent = ProcessInspector::facts(facts->ppid);
        holders.push_back({std::move(*facts), std::move(parent)});
    }

    const std::string port = std::to_string(preferred);
    std::string reason;
    // The port is taken but no holder could be read, as happens when it belongs to another user's
    // process. With nothing to judge, nothing is signalled and the launch moves to another port.
    if (holders.empty()) {
        reason =
            "Port " + port + " is in use, and Halcyra could not tell by what, so it left it alone.";
    } else {
        const std::optional<std::string> ownBundle =
            options.bundlePath.empty() ? std::nullopt : std::optional(options.bundlePath);
        const auto decision =
            ServerOwnership::decide(preferred, holders, options.parentPid, ownBundle, record);
        switch (decision.kind) {
            case ServerOwnership::PortDecision::Kind::free:
                co_return Claim{preferred, std::nullopt};
            case ServerOwnership::PortDecision::Kind::reclaim: {
                self->log("port " + port + " is held by " + decision.reason + "; stopping it");
                co_await ProcessTermination::terminate(decision.pids, 5s, asio::use_awaitable);
                // The end of the processes is not proof that the port can be bound, so this is
                // tested separately. If it fails, control leaves the switch with a reason and
                // takes the fallback below.
                const bool free = co_await waitUntilBindable(preferred, 3s, asio::use_awaitable);
                if (free) {
                    self->log("port " + port + " reclaimed");
                    co_return Claim{preferred, std::nullopt};
                }
                reason = "Halcyra stopped an old Halcyra web server on port " + port +
                         ", but the port did not come free.";
                break;
            }
            case ServerOwnership::PortDecision::Kind::fallback:
                reason = decision.reason;
                break;
        }
    }
    // The search starts one above the port just found busy: with 31100 preferred, at 31101. Only
    // this path returns a notice, which startStep shows because saved links still point to the
    // preferred port.
    const int chosen = choosePort(preferred + 1, 20);
    std::string notice = reason + " Halcyra is on port " + std::to_string(chosen) +
                         " instead, so links and bookmarks to 127.0.0.1:" + port +
                         " do not reach it.";
    self->log(notice);
    co_return Claim{chosen, std::move(notice)};
}

asio::awaitable<void> ProcessSupervisor::stopLeftovers(Self self) {
    const auto& options = self->options_;
    // Gives both record types one shape, so that the judging, logging and stopping below are
    // written once for web server and worker.
    struct Candidate {
        const char* kind;
        LeftoverChild::Recorded recorded;
        std::string bundlePath;
    };
    std::vector<Candidate> candidates;
    if (const auto server = ServerRecord::read(options.paths.home)) {
        candidates.push_back(
            {"web server", {server->pid, server->startTime, server->appPid}, server->bundlePath});
    }
    if (const auto worker = WorkerRecord::read(options.paths.home)) {
        candidates.push_back(
            {"worker", {worker->pid, worker->startTime, worker->appPid}, worker->bundlePath});
    }

    std::vector<Candidate> leftovers;
    for (const auto& candidate : candidates) {
        const auto& recorded = candidate.recorded;
        const std::string pid = std::to_string(recorded.pid);
        // The facts are looked up now and compared with the record, so that an id that has since
        // passed to another process is not mistaken for the recorded child. Only the verdict
        // "leftover" leads to a signal; the other verdicts leave the process alone.
        switch (LeftoverChild::judge(recorded, ProcessInspector::facts(recorded.pid),
                                     options.parentPid, ::getuid())) {
            case LeftoverChild::Verdict::gone:
                break;
            case LeftoverChild::Verdict::foreign:
                self->log(std::string(candidate.kind) + " pid " + pid +
                          " of an earlier launch runs as another user; left alone");
                break;
            case LeftoverChild::Verdict::ownedByRunningShell:
                self->log(std::string(candidate.kind) + " pid " + pid +
                          " belongs to another running Halcyra (app pid " +
                          std::to_string(recorded.appPid) + "); left alone");
                break;
            case LeftoverChild::Verdict::leftover:
                self->log("a Halcyra " + std::string(candidate.kind) +
                          " left running from an earlier launch: pid " + pid + " (app pid " +
                          std::to_string(recorded.appPid) + ", from " + candidate.bundlePath +
                          "); stopping it");
                leftovers.push_back(candidate);
                break;
        }
    }
    if (leftovers.empty()) co_return;

    std::vector<std::int32_t> roots;
    for (const auto& leftover : leftovers) roots.push_back(leftover.recorded.pid);
    // Both roots go into one call, so a web server and a worker share a single 5 s grace instead
    // of waiting one after the other.
    co_await ProcessTermination::terminate(std::move(roots), 5s, asio::use_awaitable);
    for (const auto& leftover : leftovers) {
        const auto& recorded = leftover.recorded;
        // Compares id and start time, so a new process under a reused id does not count as a
        // survivor, and neither does a zombie. A survivor is only logged; the launch goes on.
        const bool survived = ProcessInspector::isSameLiveProcess(recorded.pid, recorded.startTime);
        self->log(std::string(leftover.kind) + " pid " + std::to_string(recorded.pid) +
                  (survived ? " is still running" : " stopped"));
    }
}

asio::awaitable<void> ProcessSupervisor::restartWorkerStep(Self self) {
    // Without a port the start has not got far enough for a worker to have an environment.
    if (self->stopped_ || !self->port_) co_return;
    // Takes the worker out of the member at once, so a snapshot during the termination shows no
    // worker rather than one on its way out.
    if (auto old = std::exchange(self->workerProcess_, nullptr)) {
        // Has to precede the termination: otherwise this intended exit would reach childExited and
        // show the worker as offline.
        old->clearExitHandler();
        // A worker that already exited by itself skips the signal, as its id may belong to another
        // process by now, but still gets the clean-up below.
        if (old->isRunning()) {
            // Built first: GCC 12 cannot take a braced list inside a co_await expression.
            std::vector<std::int32_t> roots{old->pid()};
            co_await ProcessTermination::terminate(std::move(roots), 10s, asio::use_awaitable);
        }
        // The cleared handler would have done this, so it is done by hand.
        if (self->options_.registry != nullptr) self->options_.registry->remove(old->pid());
        old->stopCopyingOutput();
        self->forgetWorkerRecord(old->pid());
    }
    // A stop may have come during the termination, and a worker launched now would escape the
    // tear-down. The log can be missing too: startStep sets port_, may then wait to show its
    // notice, and opens the logs only afterwards.
    if (self->stopped_ || !self->workerLog_) co_return;
    if (auto error = self->launchWorker(self->childEnvironment())) {
        co_await self->setWorkerOffline("worker failed to restart — see logs/worker.log (" +
                                        *error + ")");
        co_return;
    }
    // Replaces an offline status left by an earlier exit or a failed launch.
    auto running = [](AppState& state) { state.worker.set(WorkerStatus::running()); };
    co_await self->onMain(std::move(running));
}

asio::awaitable<void> ProcessSupervisor::stopStep(Self self, Duration grace) {
    if (!self->stopDone_) {
        // Set before the tear-down is spawned, so a start or restart that resumes later finds it
        // and launches nothing more.
        self->stopped_ = true;
        // Used as an event, not a clock: with the latest possible expiry it ends only by the
        // cancel at the end of tearDown, which wakes all waiting callers together.
        self->stopDone_ = std::make_unique<asio::steady_timer>(
            self->strand_, asio::steady_timer::time_point::max());
        // The tear-down is its own task: a first caller that goes away does not cut it short.
        asio::co_spawn(self->strand_, tearDown(self, grace), asio::detached);
    }
    // Cancelling wakes only waits that are already pending. A caller arriving after the tear-down
    // would wait without end on the timer, so the flag lets it return here.
    if (self->stopFinished_) co_return;
    // Expires (cancelled) when the tear-down finishes.
    std::error_code ignored;
    co_await self->stopDone_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<ProcessSupervisor::Snapshot> ProcessSupervisor::snapshotStep(Self self) {
    Snapshot snapshot;
    snapshot.port = self->port_;
    // A child that exited on its own is still reported, since its pointer stays until a restart or
    // the tear-down.
    if (self->webProcess_) snapshot.webPid = self->webProcess_->pid();
    if (self->workerProcess_) snapshot.workerPid = self->workerProcess_->pid();
    snapshot.stopped = self->stopped_;
    co_return snapshot;
}

asio::awaitable<void> ProcessSupervisor::tearDown(Self self, Duration grace) {
    std::vector<std::shared_ptr<ChildProcess>> processes;
    if (self->webProcess_) processes.push_back(self->webProcess_);
    if (self->workerProcess_) processes.push_back(self->workerProcess_);
    std::vector<std::int32_t> running;
    for (const auto& process : processes) {
        // Before anything is signalled, so that these exits never reach childExited.
        process->clearExitHandler();
        // Only children not yet seen to exit are signalled; the id of a reaped one may have been
        // given to another process.
        if (process->isRunning()) running.push_back(process->pid());
    }
    self->log("stopping " + joinIds(running));
    co_await ProcessTermination::terminate(running, grace, asio::use_awaitable);

    // Wait (up to 2 s) for the exits to be observed, so "still running" is accurate.
    // The last reap cuts the wait short (the timer's wait then ends cancelled).
    auto reaped =
        std::make_shared<asio::steady_timer>(self->strand_, std::chrono::steady_clock::now() + 2s);
    // Counts down once per child: with both children 2, 1, 0, and the last one ends the wait.
    // Atomic because the callbacks need not run on the strand.
    auto unreaped = std::make_shared<std::atomic<std::size_t>>(processes.size());
    for (const auto& process : processes) {
        process->whenReaped([reaped, unreaped, strand = self->strand_] {
            // The timer is touched on the strand only, hence the post. It also keeps the cancel
            // from being lost: this coroutine holds the strand until it suspends in async_wait, so
            // the cancel cannot run before there is a wait to end.
            if (--*unreaped == 0) asio::post(strand, [reaped] { reaped->cancel(); });
        });
    }
    if (!processes.empty()) {
        std::error_code ignored;
        co_await reaped->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    for (const auto& process : processes) {
        // The exit handlers were cleared above and no longer do this.
        if (self->options_.registry != nullptr) self->options_.registry->remove(process->pid());
    }
    if (self->webProcess_) {
        const auto record = ServerRecord::read(self->options_.paths.home);
        // The record may by now name the server of another launch on the same data folder; that
        // one is kept.
        if (record && record->pid == self->webProcess_->pid()) {
            ServerRecord::remove(self->options_.paths.home);
        }
    }
    if (self->workerProcess_) self->forgetWorkerRecord(self->workerProcess_->pid());
    std::vector<std::int32_t> survivors;
    for (const auto& process : processes) {
        // Read after the wait, so a child that ended within the 2 s is not listed as a survivor.
        if (process->isRunning()) survivors.push_back(process->pid());
    }
    self->log(survivors.empty() ? "stopped"
                                : "stopped, but [" + joinIds(survivors) + "] still run");
    // Copying ends before the logs are closed, so no child output is on its way to a closed log.
    for (const auto& process : processes) process->stopCopyingOutput();
    if (self->webLog_) self->webLog_->close();
    if (self->workerLog_) self->workerLog_->close();
    if (self->appLog_ && !self->options_.appLog) self->appLog_->close();
    self->webProcess_.reset();
    self->workerProcess_.reset();

    // Set before the cancel, and both come last: a caller of stop, whether woken or arriving
    // later, finds the records, logs and pointers already dealt with.
    self->stopFinished_ = true;
    self->stopDone_->cancel();
}

std::optional<std::string> ProcessSupervisor::prepareWorkDir(const Paths& paths) {
    std::error_code error;
    // Folders that already exist are not an error, so this can run before each worker launch.
    std::filesystem::create_directories(paths.home / "qa-runs", error);
    if (error) return systemErrorSentence(error.value());
    for (const char* name : {"bin", "skills"}) {
        const auto link = paths.home / name;
        // Made absolute because a relative link target is resolved from the link's own folder, not
        // from the shell's working folder.
        const auto target = std::filesystem::absolute(paths.resources / name, error);
        if (error) return systemErrorSentence(error.value());
        struct stat info {};
        // lstat looks at the link itself, so a link whose target has vanished is still found and
        // replaced. When nothing is there the call fails and the link is simply created.
        if (::lstat(link.c_str(), &info) == 0) {
            // A real file or folder is the person's own: leave it alone.
            if (!S_ISLNK(info.st_mode)) continue;
            // symlink does not overwrite, so the old link has to go first. Making it anew each
            // time points it at the resources of the running copy, even after the application has
            // moved.
            if (::unlink(link.c_str()) != 0) return systemErrorSentence(errno);
        }
        if (::symlink(target.c_str(), link.c_str()) != 0) return systemErrorSentence(errno);
    }
    return std::nullopt;
}

}  // namespace halcyra

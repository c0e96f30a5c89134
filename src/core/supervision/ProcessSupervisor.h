#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/Bundle.h"
#include "core/platform/MainThread.h"
#include "core/supervision/AppState.h"
#include "core/supervision/ChildEnvironment.h"
#include "core/supervision/ChildProcess.h"
#include "core/supervision/ChildRegistry.h"
#include "core/supervision/HealthProbe.h"
#include "core/supervision/LaunchEnvironment.h"
#include "core/supervision/LogFile.h"
#include "core/supervision/Paths.h"

namespace halcyra {

// Owns one launch of the web server and the worker: claims the port, stops the
// children an earlier launch of the same data folder left running when that shell
// is gone, starts the web server, waits for its health, publishes the page address,
// starts the worker, restarts the worker on request and stops both within their
// deadlines. It never restarts a child on its own. Each launch records its web
// server and its worker in the data folder's "run" folder (ServerRecord,
// WorkerRecord) and removes those records when it stops them.
//
// Executor: its own strand on the shared pool; operations interleave only where
// one awaits (the port claim, main-thread steps, the health wait, terminations).
// Every AppState change is a main-thread step the supervisor waits for; it reads no
// AppState field. Create it with `create` (children's exit callbacks hold it weakly).
class ProcessSupervisor : public std::enable_shared_from_this<ProcessSupervisor> {
public:
    using Duration = std::chrono::steady_clock::duration;
    enum class ChildKind { web, worker };
    static const char* rawValue(ChildKind kind) {
        return kind == ChildKind::web ? "web" : "worker";
    }

    struct Options {
        Paths paths;
        // Both live on the main thread and outlive the supervisor.
        AppState* state = nullptr;
        const MainThread* mainThread = nullptr;
        std::int32_t parentPid = 0;
        int firstPort = 31100;
        ChildRegistry* registry = nullptr;
        std::string bundlePath;
        std::optional<std::string> appVersion;
        BuildDescription appBuild;
        // The delegate's app.log; none: the supervisor opens (and closes) its own.
        std::shared_ptr<LogFile> appLog;
        // Read at each start for the children's build number, service address and
        // release flag.
        const Bundle* bundle = nullptr;
        // The launch environment the children's environment is built from.
        const LaunchEnvironment* launch = nullptr;
        // How the health endpoint is fetched (libcurl by default) and for how long.
        HealthProbe::Fetch fetch;
        Duration healthTimeout = std::chrono::seconds(90);
        Duration healthPoll = std::chrono::milliseconds(250);
    };

    // The designed production wiring: Paths::live(), ChildRegistry::shared(),
    // the main bundle, the live launch environment, the process id, libcurl.
    static Options liveOptions(AppState& state, const MainThread& mainThread,
                               std::shared_ptr<LogFile> appLog);

    static std::shared_ptr<ProcessSupervisor> create(Options options, asio::io_context& context);
    ~ProcessSupervisor();

    // The start path; called once. Returns at once; the work runs on the strand. A
    // supervisor stopped before its start runs starts nothing.
    void start();

    // Replaces the worker; completes with void() when done (or when there was
    // nothing to do).
    template <typename CompletionToken>
    auto restartWorker(CompletionToken&& token) {
        return asio::co_spawn(strand_, restartWorkerStep(shared_from_this()),
                              std::forward<CompletionToken>(token));
    }

    // Ends the launch; every caller completes when the one tear-down (with the
    // first caller's grace) has finished. Completion: void(std::exception_ptr).
    template <typename CompletionToken>
    auto stop(Duration grace, CompletionToken&& token) {
        return asio::co_spawn(strand_, stopStep(shared_from_this(), grace),
                              std::forward<CompletionToken>(token));
    }

    // What runs now, read on the strand (for tests and diagnostics).
    struct Snapshot {
        std::optional<int> port;
        std::optional<std::int32_t> webPid;
        std::optional<std::int32_t> workerPid;
        bool stopped = false;
    };
    template <typename CompletionToken>
    auto snapshot(CompletionToken&& token) {
        return asio::co_spawn(strand_, snapshotStep(shared_from_this()),
                              std::forward<CompletionToken>(token));
    }

    // The preferred port from HALCYRA_PORT (31100 unless an integer 1024...65535).
    static int firstPort(const EnvironmentMap& environment);
    // Creates home/qa-runs and the links home/bin and home/skills into the
    // resources (an existing link is replaced, a real file or folder left alone).
    // None on success, else the system's sentence.
    static std::optional<std::string> prepareWorkDir(const Paths& paths);

private:
    struct PassKey {};

public:
    ProcessSupervisor(PassKey, Options options, asio::io_context& context);

private:
    using Self = std::shared_ptr<ProcessSupervisor>;

    static asio::awaitable<void> startStep(Self self);
    static asio::awaitable<void> restartWorkerStep(Self self);
    static asio::awaitable<void> stopStep(Self self, Duration grace);
    static asio::awaitable<Snapshot> snapshotStep(Self self);
    static asio::awaitable<void> tearDown(Self self, Duration grace);
    static asio::awaitable<void> childExited(Self self, ChildKind kind, int status);
    struct Claim {
        int port;
        std::optional<std::string> notice;
    };
    static asio::awaitable<Claim> claimPort(Self self);
    // Stops the web server and the worker that the data folder's records name when
    // the shell that launched them is gone (LeftoverChild), logging each.
    static asio::awaitable<void> stopLeftovers(Self self);

    // Runs `change` on the main thread and resumes on the strand afterwards.
    template <typename Change>
    asio::awaitable<void> onMain(Change change);
    asio::awaitable<void> fail(std::string message);
    asio::awaitable<void> setWorkerOffline(std::string message);

    ChildProcess::LaunchResult spawn(const std::filesystem::path& executable,
                                     std::vector<std::string> arguments,
                                     const std::filesystem::path& currentDirectory,
                                     const EnvironmentMap& environment,
                                     std::shared_ptr<LogFile> log, ChildKind kind);
    EnvironmentMap childEnvironment() const;
    std::optional<std::string> launchWorker(const EnvironmentMap& environment);
    void writeServerRecord(std::int32_t pid, int port);
    void writeWorkerRecord(std::int32_t pid);
    // Removes the worker record when it names `pid`.
    void forgetWorkerRecord(std::int32_t pid);
    void log(const std::string& line) const;

    Options options_;
    asio::io_context& context_;
    asio::strand<asio::io_context::executor_type> strand_;

    // Everything below is touched on the strand only.
    std::shared_ptr<ChildProcess> webProcess_;
    std::shared_ptr<ChildProcess> workerProcess_;
    std::shared_ptr<LogFile> webLog_;
    std::shared_ptr<LogFile> workerLog_;
    std::shared_ptr<LogFile> appLog_;
    std::optional<int> port_;
    bool stopped_ = false;
    // The one tear-down: set by the first stop; expires (is cancelled) when done.
    std::unique_ptr<asio::steady_timer> stopDone_;
    bool stopFinished_ = false;
};

}  // namespace halcyra

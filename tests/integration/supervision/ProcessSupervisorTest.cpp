// The supervisor against the real stand-in web server and worker, started from
// the assembled bundle in a temporary data folder.
#include "core/supervision/ProcessSupervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdio>

#include "core/supervision/ProcessFacts.h"
#include "core/supervision/ServerRecord.h"
#include "core/supervision/WorkerRecord.h"
#include "support/ProcessTree.h"
#include "support/Processes.h"
#include "support/SupervisorFixture.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

class ProcessSupervisorTest : public test::SupervisorFixture {
protected:
    // Writes an executable script standing in for the JavaScript runtime.
    std::filesystem::path fakeNode(const std::string& body) {
        const auto path = home_ / "fake-node";
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    bool isGone(std::int32_t pid) {
        auto facts = ProcessInspector::facts(pid);
        return !facts || facts->isZombie;
    }
};

TEST_F(ProcessSupervisorTest, StartsServerThenWorkerAndStopsBoth) {
    const int port = test::freePortForTest();
    auto supervisor = makeSupervisor(options(port));

    // When the page address is published, the worker must not have been started yet.
    std::vector<std::int32_t> childrenAtReady;
    auto observation = state_->status.observe([&](const ShellStatus& status) {
        if (status.kind() == ShellStatus::Kind::ready) {
            childrenAtReady = ProcessInspector::children(::getpid());
        }
    });
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return isReady(); })) << failure();
    EXPECT_EQ(state_->url.get()->absoluteString(), "http://127.0.0.1:" + std::to_string(port));

    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).workerPid.has_value(); }));
    const auto running = snapshot(supervisor);
    const std::int32_t web = *running.webPid;
    const std::int32_t worker = *running.workerPid;
    EXPECT_THAT(childrenAtReady, ElementsAre(web));
    EXPECT_EQ(state_->worker.get(), WorkerStatus::running());
    EXPECT_EQ(state_->portNotice.get(), std::nullopt);

    const auto record = ServerRecord::read(home_.path());
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->pid, web);
    EXPECT_EQ(record->startTime, ProcessInspector::facts(web)->startTime);
    EXPECT_EQ(record->port, port);
    EXPECT_EQ(record->appPid, ::getpid());
    EXPECT_THAT(registry_.pids(), Contains(web));
    EXPECT_EQ(WorkerRecord::read(home_.path()),
              (WorkerRecord{.pid = worker,
                            .startTime = ProcessInspector::facts(worker)->startTime,
                            .appPid = ::getpid(),
                            .bundlePath = options(port).bundlePath}));
    // The data folder is prepared for the worker.
    EXPECT_TRUE(std::filesystem::is_directory(home_ / "qa-runs"));
    EXPECT_EQ(std::filesystem::read_symlink(home_ / "bin"), test::bundleResources() / "bin");

    stop(supervisor);
    EXPECT_TRUE(isGone(web));
    EXPECT_TRUE(isGone(worker));
    EXPECT_FALSE(std::filesystem::exists(ServerRecord::url(home_.path())));
    EXPECT_FALSE(std::filesystem::exists(WorkerRecord::url(home_.path())));
    EXPECT_THAT(registry_.pids(), IsEmpty());
    const auto texts = appLogTexts();
    EXPECT_THAT(
        texts,
        ElementsAre("app pid " + std::to_string(::getpid()) + " starting from " +
                        test::bundleResources().parent_path().parent_path().string() +
                        " (version 0.1.0, build abc123)",
                    "web server pid " + std::to_string(web) + " on port " + std::to_string(port),
                    "stopping " + std::to_string(web) + ", " + std::to_string(worker), "stopped"));
    // A second stop waits for the same tear-down and changes nothing.
    stop(supervisor, 0s);
    EXPECT_EQ(appLogTexts(), texts);
}

TEST_F(ProcessSupervisorTest, PortHeldByAnotherProgramFallsBackToTheNextFreePort) {
    const int port = test::freePortForTest();
    test::ProcessGuard guard;
    const pid_t listener =
        guard.add(test::startProcess({"/usr/bin/python3", "-c",
                                      "import socket, time\n"
                                      "s = socket.socket(); s.bind(('127.0.0.1', " +
                                          std::to_string(port) +
                                          ")); s.listen()\n"
                                          "time.sleep(60)"}));
    ASSERT_TRUE(test::eventually([&] { return !ProcessInspector::listeningPids(port).empty(); }));
    const auto executable = ProcessInspector::facts(listener)->executablePath;

    auto supervisor = makeSupervisor(options(port));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return isReady(); })) << failure();
    const std::string notice =
        "Port " + std::to_string(port) + " is used by another program (" + executable + ", pid " +
        std::to_string(listener) + "), so Halcyra left it alone. Halcyra is on port " +
        std::to_string(port + 1) +
        " instead, so links and bookmarks to 127.0.0.1:" + std::to_string(port) +
        " do not reach it.";
    EXPECT_EQ(state_->portNotice.get(), notice);
    EXPECT_EQ(state_->url.get()->absoluteString(), "http://127.0.0.1:" + std::to_string(port + 1));
    EXPECT_THAT(appLogTexts(), Contains(notice));
    EXPECT_FALSE(isGone(listener));
}

TEST_F(ProcessSupervisorTest, StaleServerOfAnEarlierLaunchIsReclaimed) {
    const int port = test::freePortForTest();
    // A web server left behind by an earlier launch, with its record.
    auto environment = EnvironmentMap{{"PORT", std::to_string(port)},
                                      {"HALCYRA_HOME", home_.path().string()},
                                      {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> env;
    for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
    test::ProcessGuard guard;
    const pid_t stale = guard.add(test::startProcess(
        {"/usr/bin/env", "-i", env[0], env[1], env[2], (test::bundleResources() / "node").string(),
         (test::bundleResources() / "web/server.js").string()},
        /*ownGroup=*/true));
    ASSERT_TRUE(test::eventually([&] { return !ProcessInspector::listeningPids(port).empty(); }));
    ServerRecord record{.pid = stale,
                        .startTime = ProcessInspector::facts(stale)->startTime,
                        .port = port,
                        .bundlePath = "/elsewhere/Old.app",
                        .appPid = 1};
    ASSERT_EQ(record.write(home_.path()), std::nullopt);

    auto supervisor = makeSupervisor(options(port));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return isReady(); })) << failure();
    EXPECT_EQ(state_->portNotice.get(), std::nullopt);
    EXPECT_EQ(state_->url.get()->absoluteString(), "http://127.0.0.1:" + std::to_string(port));
    const auto texts = appLogTexts();
    const std::string p = std::to_string(port);
    EXPECT_EQ(texts.at(1), "port " + p +
                               " is held by a Halcyra web server left running from an earlier "
                               "launch: pid " +
                               std::to_string(stale) + " the server Halcyra started earlier (pid " +
                               std::to_string(stale) + ", from /elsewhere/Old.app); stopping it");
    EXPECT_EQ(texts.at(2), "port " + p + " reclaimed");
    EXPECT_NE(snapshot(supervisor).webPid, stale);
}

TEST_F(ProcessSupervisorTest, AnotherAnsweringServerFailsTheStart) {
    const int port = test::freePortForTest();
    auto opts = options(port);
    // The launched process starts the real server as its own child, so the answer
    // carries another process id than the one launched.
    opts.paths.node =
        fakeNode("\"" + (test::bundleResources() / "node").string() + "\" \"$@\" &\nwait");
    auto supervisor = makeSupervisor(std::move(opts));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return !failure().empty(); }));
    const auto launched = *snapshot(supervisor).webPid;
    const auto children = ProcessInspector::children(launched);
    ASSERT_EQ(children.size(), 1u);
    const std::string answering = std::to_string(children[0]);
    const std::string p = std::to_string(port);
    EXPECT_EQ(failure(), "Another server (pid " + answering + ") answered on port " + p +
                             " instead of the one Halcyra started — see logs/app.log");
    EXPECT_THAT(appLogTexts(), Contains("port " + p + " answered from pid " + answering +
                                        ", not the web server Halcyra started (pid " +
                                        std::to_string(launched) + ")"));
    EXPECT_EQ(snapshot(supervisor).workerPid, std::nullopt);
}

TEST_F(ProcessSupervisorTest, ChildExitsAreReportedAndNothingIsRestarted) {
    auto supervisor = makeSupervisor(options(test::freePortForTest()));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).workerPid.has_value(); })) << failure();
    const auto running = snapshot(supervisor);

    // The stand-in worker exits cleanly on SIGTERM once it has started (its first
    // line): still offline, with status 0.
    ASSERT_TRUE(waitFor([&] { return !test::readFile(home_ / "logs/worker.log").empty(); }));
    ::kill(*running.workerPid, SIGTERM);
    ASSERT_TRUE(
        waitFor([&] { return state_->worker.get().kind() == WorkerStatus::Kind::offline; }));
    EXPECT_EQ(state_->worker.get().message(), "worker exited with status 0 — see logs/worker.log");
    EXPECT_TRUE(isReady());

    ::kill(*running.webPid, SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !failure().empty(); }));
    EXPECT_EQ(failure(), "web server exited unexpectedly with status 9 — see logs/web.log");
    EXPECT_THAT(appLogTexts(), Contains("worker exited with status 0"));
    EXPECT_THAT(appLogTexts(), Contains("web exited with status 9"));
    EXPECT_THAT(registry_.pids(), IsEmpty());
}

TEST_F(ProcessSupervisorTest, RestartReplacesTheWorker) {
    auto supervisor = makeSupervisor(options(test::freePortForTest()));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).workerPid.has_value(); })) << failure();
    const auto old = *snapshot(supervisor).workerPid;

    auto restarted = supervisor->restartWorker(asio::use_future);
    ASSERT_TRUE(waitFor([&] { return restarted.wait_for(0s) == std::future_status::ready; }));
    const auto replacement = snapshot(supervisor).workerPid;
    ASSERT_TRUE(replacement.has_value());
    EXPECT_NE(*replacement, old);
    EXPECT_TRUE(isGone(old));
    EXPECT_FALSE(isGone(*replacement));
    EXPECT_EQ(state_->worker.get(), WorkerStatus::running());
    EXPECT_EQ(WorkerRecord::read(home_.path())->pid, *replacement);
    // The old worker's exit was expected: no line, no offline state.
    EXPECT_THAT(appLogTexts(), Not(Contains(::testing::HasSubstr("worker exited"))));
}

TEST_F(ProcessSupervisorTest, StopDuringTheHealthWaitEndsQuietly) {
    auto opts = options(test::freePortForTest());
    opts.paths.node = fakeNode("exec sleep 60");
    opts.healthTimeout = 1500ms;
    opts.healthPoll = 50ms;
    auto supervisor = makeSupervisor(std::move(opts));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).webPid.has_value(); }));
    const auto web = *snapshot(supervisor).webPid;
    stop(supervisor);
    EXPECT_TRUE(isGone(web));
    // Let the wait run to its own end.
    waitFor([] { return false; }, 2500ms);
    EXPECT_EQ(state_->status.get(), ShellStatus::booting());
    EXPECT_EQ(state_->url.get(), std::nullopt);
    const auto texts = appLogTexts();
    EXPECT_EQ(texts.back(), "stopped");
    EXPECT_THAT(texts, Not(Contains("web server did not become healthy in time")));
}

TEST_F(ProcessSupervisorTest, MissingRuntimesGiveTheDesignedMessagesAndLeaveNothingRunning) {
    auto opts = options(test::freePortForTest());
    opts.paths.node = home_ / "no-node";
    auto supervisor = makeSupervisor(std::move(opts));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return !failure().empty(); }));
    EXPECT_EQ(failure(),
              "could not start the web server — see logs/web.log (No such file or directory)");
    EXPECT_THAT(appLogTexts(),
                Contains("could not start the web server: No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(ServerRecord::url(home_.path())));
    EXPECT_THAT(registry_.pids(), IsEmpty());

    // A missing Python leaves the page up with the worker offline.
    state_->status.set(ShellStatus::booting());
    auto withoutPython = options(test::freePortForTest());
    withoutPython.paths.python = home_ / "no-python";
    auto second = makeSupervisor(std::move(withoutPython));
    second->start();
    ASSERT_TRUE(waitFor([&] { return state_->worker.get().kind() == WorkerStatus::Kind::offline; }))
        << failure();
    EXPECT_TRUE(isReady());
    EXPECT_EQ(state_->worker.get().message(),
              "worker failed to start — see logs/worker.log (No such file or directory)");
}

// A first health answer may be slow (a database migrated on first start, under
// load): the attempt is not cut short while the wait lasts, so it still counts.
TEST_F(ProcessSupervisorTest, AHealthAnswerSlowerThanFiveSecondsIsAccepted) {
    auto opts = options(test::freePortForTest());
    const auto script = home_ / "slow-server.js";
    test::writeFile(script,
                    "const http = require('http');\n"
                    "http.createServer((request, response) => setTimeout(() => {\n"
                    "  response.setHeader('Content-Type', 'application/json');\n"
                    "  response.end(JSON.stringify({ok: true, build: {pid: process.pid}}));\n"
                    "}, 6500)).listen(Number(process.env.PORT), '127.0.0.1');\n"
                    "process.on('SIGTERM', () => process.exit(0));\n");
    opts.paths.webServerJs = script;
    // Passed while the first attempt is still waiting for its answer. The default
    // fetch is the one the shell uses.
    opts.healthTimeout = 1s;
    ASSERT_FALSE(opts.fetch);
    auto supervisor = makeSupervisor(std::move(opts));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return isReady() || !failure().empty(); })) << failure();
    EXPECT_TRUE(isReady()) << failure();
}

// Whatever stands where a record belongs, the start goes on: here the port is held,
// so the claim reads the server record, and the worker record is read before the
// launch.
TEST_F(ProcessSupervisorTest, AFifoOrDeviceWhereARecordBelongsDoesNotHoldTheStartUp) {
    const int port = test::freePortForTest();
    test::ProcessGuard guard;
    guard.add(test::startProcess({"/usr/bin/python3", "-c",
                                  "import socket, time\n"
                                  "s = socket.socket(); s.bind(('127.0.0.1', " +
                                      std::to_string(port) +
                                      ")); s.listen()\n"
                                      "time.sleep(60)"}));
    ASSERT_TRUE(test::eventually([&] { return !ProcessInspector::listeningPids(port).empty(); }));
    std::filesystem::create_directories(home_ / "run");
    ASSERT_EQ(::mkfifo(ServerRecord::url(home_.path()).c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", WorkerRecord::url(home_.path()));

    auto supervisor = makeSupervisor(options(port));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).workerPid.has_value(); }, 30s))
        << failure();
    EXPECT_TRUE(isReady());
    EXPECT_EQ(state_->url.get()->absoluteString(), "http://127.0.0.1:" + std::to_string(port + 1));
    // Both were replaced by this launch's records.
    const auto running = snapshot(supervisor);
    EXPECT_EQ(ServerRecord::read(home_.path())->pid, running.webPid);
    EXPECT_EQ(WorkerRecord::read(home_.path())->pid, running.workerPid);
}

TEST(ProcessSupervisorWorkDir, ReplacesLinksAndLeavesRealItemsAlone) {
    test::TempDir dir;
    Paths paths(
        {{"HALCYRA_HOME", (dir / "home").string()}, {"HALCYRA_RESOURCES", (dir / "res").string()}},
        std::nullopt);
    std::filesystem::create_directories(dir / "home/bin");               // a real folder
    std::filesystem::create_symlink(dir / "gone", dir / "home/skills");  // dangling
    EXPECT_EQ(ProcessSupervisor::prepareWorkDir(paths), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home/qa-runs"));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "home/bin"));
    EXPECT_EQ(std::filesystem::read_symlink(dir / "home/skills"), dir / "res/skills");

    // A data folder that cannot be created is a finished failure, not an exception.
    test::writeFile(dir / "file", "x");
    Paths blocked({{"HALCYRA_HOME", (dir / "file/home").string()}}, std::nullopt);
    EXPECT_EQ(ProcessSupervisor::prepareWorkDir(blocked), "Not a directory");
}

}  // namespace
}  // namespace halcyra

namespace halcyra {
namespace {

// A shell of its own (the supervisor host) running one launch on this test's data
// folder until it is killed.
struct Host {
    pid_t pid = -1;
    std::int32_t web = 0;
    std::int32_t worker = 0;
};

class KilledShellTest : public ProcessSupervisorTest {
protected:
    ~KilledShellTest() override {
        // Whatever a failed test left: the hosts' children, then the hosts.
        for (const auto& host : hosts_) {
            if (host.pid > 0 && ::waitpid(host.pid, nullptr, WNOHANG) == 0) {
                ::kill(host.pid, SIGKILL);
                ::waitpid(host.pid, nullptr, 0);
            }
        }
    }

    // Starts a host on `port` and waits until both its children run (worker 0 when
    // they do not).
    Host startHost(int port) {
        Host host;
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return host;
        const std::string portText = std::to_string(port);
        const std::string homeText = home_.path().string();
        const std::string resourcesText = test::bundleResources().string();
        host.pid = ::fork();
        if (host.pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::execl(HALCYRA_SUPERVISOR_HOST, HALCYRA_SUPERVISOR_HOST, homeText.c_str(),
                    resourcesText.c_str(), portText.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        FILE* out = ::fdopen(pipeFds[0], "r");
        if (std::fscanf(out, "ready %d %d", &host.web, &host.worker) != 2) {
            host.web = host.worker = 0;
        }
        std::fclose(out);
        // Until the worker has written its first line: an orphan that writes to its
        // dead shell's pipe ends itself on the broken pipe, and the tests need one
        // that lives on by itself.
        const std::string started = "worker pid " + std::to_string(host.worker) + " started";
        if (host.worker > 0 && !test::eventually([&] {
                return test::readFile(home_ / "logs/worker.log").find(started) != std::string::npos;
            })) {
            host.worker = 0;
        }
        hosts_.push_back(host);
        orphans_.record(test::treeFacts(host.pid));
        return host;
    }

    std::vector<Host> hosts_;
    test::ProcessTreeGuard orphans_;
};

// The reason orphan protection exists: a shell killed outright leaves its web server
// and its worker running; the next launch must recognise both by their records and
// stop them before it starts its own, so that one of each works on the data folder.
TEST_F(KilledShellTest, KilledShellsOrphansAreStoppedByTheNextLaunch) {
    const int port = test::freePortForTest();
    const Host host = startHost(port);
    ASSERT_GT(host.worker, 0);
    const auto webStart = ProcessInspector::facts(host.web)->startTime;
    const auto workerStart = ProcessInspector::facts(host.worker)->startTime;
    EXPECT_EQ(
        WorkerRecord::read(home_.path()),
        (WorkerRecord{.pid = host.worker,
                      .startTime = workerStart,
                      .appPid = host.pid,
                      .bundlePath = test::bundleResources().parent_path().parent_path().string()}));

    ::kill(host.pid, SIGKILL);
    test::reap(host.pid);
    // Its children live on: each leads its own process group.
    EXPECT_TRUE(ProcessInspector::isSameLiveProcess(host.web, webStart));
    EXPECT_TRUE(ProcessInspector::isSameLiveProcess(host.worker, workerStart));

    auto supervisor = makeSupervisor(options(port));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).workerPid.has_value(); })) << failure();
    EXPECT_TRUE(isReady());
    EXPECT_FALSE(ProcessInspector::isSameLiveProcess(host.web, webStart));
    EXPECT_FALSE(ProcessInspector::isSameLiveProcess(host.worker, workerStart));
    EXPECT_EQ(state_->url.get()->absoluteString(), "http://127.0.0.1:" + std::to_string(port));

    const std::string p = std::to_string(port);
    const std::string bundle = test::bundleResources().parent_path().parent_path().string();
    // This launch's lines follow the host's in the shared app.log.
    const auto all = appLogTexts();
    const auto first = std::find_if(all.begin(), all.end(), [](const std::string& text) {
        return text.starts_with("app pid " + std::to_string(::getpid()) + " starting");
    });
    ASSERT_NE(first, all.end());
    const std::vector<std::string> texts(first, all.end());
    ASSERT_GE(texts.size(), 6u) << ::testing::PrintToString(all);
    // The claim takes the server back from the port; the worker goes by its record.
    EXPECT_EQ(texts.at(1), "port " + p +
                               " is held by a Halcyra web server left running from an earlier "
                               "launch: pid " +
                               std::to_string(host.web) +
                               " the server Halcyra started earlier (pid " +
                               std::to_string(host.web) + ", from " + bundle + "); stopping it");
    EXPECT_EQ(texts.at(2), "port " + p + " reclaimed");
    EXPECT_EQ(texts.at(3), "a Halcyra worker left running from an earlier launch: pid " +
                               std::to_string(host.worker) + " (app pid " +
                               std::to_string(host.pid) + ", from " + bundle + "); stopping it");
    EXPECT_EQ(texts.at(4), "worker pid " + std::to_string(host.worker) + " stopped");
    EXPECT_EQ(texts.at(5).rfind("web server pid ", 0), 0u) << texts.at(5);

    // The records now name this launch's children.
    const auto running = snapshot(supervisor);
    EXPECT_EQ(ServerRecord::read(home_.path())->pid, running.webPid);
    EXPECT_EQ(WorkerRecord::read(home_.path())->pid, running.workerPid);
    stop(supervisor);
    EXPECT_FALSE(std::filesystem::exists(WorkerRecord::url(home_.path())));
}

// A web server still starting when its shell was killed holds no port yet: the
// claim cannot meet it, and its record alone tells the next launch to stop it.
TEST_F(KilledShellTest, ServerOfAKilledShellThatIsNotListeningIsStoppedByItsRecord) {
    test::ProcessGuard guard;
    const pid_t starting = guard.add(test::startProcess({"/bin/sleep", "60"}, true));
    ASSERT_GT(starting, 0);
    const auto facts = ProcessInspector::facts(starting);
    ASSERT_TRUE(facts.has_value());
    // Recorded by a shell that is gone (no live process is its parent any more).
    ServerRecord record{.pid = starting,
                        .startTime = facts->startTime,
                        .port = 1,
                        .bundlePath = "/elsewhere/Halcyra.app",
                        .appPid = 0x7ffffff0};
    ASSERT_EQ(record.write(home_.path()), std::nullopt);

    auto supervisor = makeSupervisor(options(test::freePortForTest()));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return isReady(); })) << failure();
    EXPECT_TRUE(isGone(starting));
    const auto texts = appLogTexts();
    EXPECT_THAT(texts,
                Contains("a Halcyra web server left running from an earlier launch: pid " +
                         std::to_string(starting) + " (app pid " + std::to_string(0x7ffffff0) +
                         ", from /elsewhere/Halcyra.app); stopping it"));
    EXPECT_THAT(texts, Contains("web server pid " + std::to_string(starting) + " stopped"));
}

// Two shells on one data folder (a second, non-unique instance): the children of
// the one still running are not ours to stop; nor is a process whose id merely
// matches a stale record.
TEST_F(KilledShellTest, ChildrenOfARunningShellAndReusedIdsAreLeftAlone) {
    const Host host = startHost(test::freePortForTest());
    ASSERT_GT(host.worker, 0);

    auto supervisor = makeSupervisor(options(test::freePortForTest()));
    supervisor->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(supervisor).workerPid.has_value(); })) << failure();
    EXPECT_FALSE(isGone(host.web));
    EXPECT_FALSE(isGone(host.worker));
    const std::string appPid = std::to_string(host.pid);
    EXPECT_THAT(appLogTexts(), Contains("worker pid " + std::to_string(host.worker) +
                                        " belongs to another running Halcyra (app pid " + appPid +
                                        "); left alone"));
    EXPECT_THAT(appLogTexts(), Contains("web server pid " + std::to_string(host.web) +
                                        " belongs to another running Halcyra (app pid " + appPid +
                                        "); left alone"));
    stop(supervisor);

    // A record whose process ended, its id now taken by an unrelated process (the
    // start times differ).
    ::kill(host.pid, SIGKILL);
    test::reap(host.pid);
    const auto stranger = ProcessInspector::facts(host.worker);
    ASSERT_TRUE(stranger.has_value());
    WorkerRecord stale{.pid = host.worker,
                       .startTime = stranger->startTime - 1,
                       .appPid = host.pid,
                       .bundlePath = "/b"};
    ASSERT_EQ(stale.write(home_.path()), std::nullopt);
    ServerRecord::remove(home_.path());
    auto next = makeSupervisor(options(test::freePortForTest()));
    next->start();
    ASSERT_TRUE(waitFor([&] { return snapshot(next).workerPid.has_value(); })) << failure();
    EXPECT_FALSE(isGone(host.worker));
    EXPECT_THAT(appLogTexts(), Not(Contains(::testing::HasSubstr("left running"))));
}

}  // namespace
}  // namespace halcyra

// Kills the assembled Halcyra.app outright (SIGKILL, no clean-up) at several points
// of its start-up, starts it again on the same data folder, and looks at what runs:
// one web server and one worker, whatever the earlier shell left behind.
#include <dirent.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/supervision/ProcessFacts.h"
#include "core/supervision/ServerRecord.h"
#include "core/supervision/WorkerRecord.h"
#include "support/ProcessTree.h"
#include "support/Processes.h"
#include "support/SupervisorFixture.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kApp = fs::path(HALCYRA_BUILD_DIR) / "Halcyra.app";

// The processes whose environment names `home` as their data folder, by kind: the
// web server (its script is the stand-in's server.js) and the worker. Read from
// /proc directly, so that the test does not count with the code under test.
struct DataFolderProcesses {
    std::vector<ProcessFacts> webServers;
    std::vector<ProcessFacts> workers;
};

std::vector<std::string> nulSeparated(const fs::path& file) {
    std::vector<std::string> parts;
    std::string text = test::readFile(file);
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

DataFolderProcesses processesOf(const fs::path& home) {
    DataFolderProcesses found;
    const std::string mark = "HALCYRA_HOME=" + home.string();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const fs::path dir = fs::path("/proc") / name;
        const auto environment = nulSeparated(dir / "environ");
        if (std::find(environment.begin(), environment.end(), mark) == environment.end()) continue;
        const auto facts = ProcessInspector::facts(std::stoi(name));
        if (!facts || facts->isZombie) continue;
        const auto arguments = nulSeparated(dir / "cmdline");
        const auto has = [&](const std::function<bool(const std::string&)>& test) {
            return std::any_of(arguments.begin(), arguments.end(), test);
        };
        if (has([](const std::string& a) { return a.ends_with("/web/server.js"); })) {
            found.webServers.push_back(*facts);
        } else if (has([](const std::string& a) { return a == "halcyra.worker"; })) {
            found.workers.push_back(*facts);
        }
    }
    ::closedir(proc);
    return found;
}

std::string describe(const DataFolderProcesses& processes) {
    std::string text = "web servers:";
    for (const auto& facts : processes.webServers) text += " " + std::to_string(facts.pid);
    text += "; workers:";
    for (const auto& facts : processes.workers) text += " " + std::to_string(facts.pid);
    return text;
}

// An executable that waits, then becomes `program` with the arguments it was
// given: the process keeps its id and start time, so the shell's record of it
// stays true, and a test has time to act at that step.
fs::path slowStart(const fs::path& where, const fs::path& program, const std::string& pause) {
    test::writeFile(where,
                    "#!/bin/sh\nsleep " + pause + "\nexec '" + program.string() + "' \"$@\"\n");
    ::chmod(where.c_str(), 0755);
    return where;
}

class KilledShell : public ::testing::Test {
protected:
    KilledShell() {
        test::writeFile(dir_ / "config/halcyra/defaults.json", defaults_.dump(2));
        environment_ = {"HOME=" + dir_.path().string(), "XDG_DATA_HOME=" + (dir_ / "xdg").string(),
                        "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                        "HALCYRA_PORT=" + std::to_string(test::freePortForTest()),
                        "PATH=/usr/bin:/bin"};
        // The shell is a GTK program: it needs the test's display.
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (const char* value = g_getenv(name)) {
                environment_.push_back(std::string(name) + "=" + value);
            }
        }
    }

    ~KilledShell() override {
        for (GPid pid : shells_) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        // Whatever a failed test left running on the data folder.
        const auto left = processesOf(home_);
        orphans_.record(left.webServers);
        orphans_.record(left.workers);
    }

    // Starts the bundle's executable with the test's environment and `extra`.
    GPid launch(const std::vector<std::string>& extra = {}) {
        auto environment = environment_;
        environment.insert(environment.end(), extra.begin(), extra.end());
        std::vector<gchar*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string exe = (kApp / "Contents/MacOS/Halcyra").string();
        gchar* argv[] = {exe.data(), nullptr};
        GPid pid = 0;
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv, envp.data(),
                           GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                           nullptr, nullptr, &pid, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return 0;
        }
        shells_.push_back(pid);
        return pid;
    }

    // Whether app.log holds `text` after this shell's "app pid … starting" line.
    bool logged(GPid shell, const std::string& text) const {
        const std::string log = test::readFile(home_ / "logs/app.log");
        const auto start = log.find("] app pid " + std::to_string(shell) + " starting");
        return start != std::string::npos && log.find(text, start) != std::string::npos;
    }

    // The worker that `shell` recorded, while it runs.
    std::optional<WorkerRecord> workerOf(GPid shell) const {
        auto record = WorkerRecord::read(home_);
        if (!record || record->appPid != shell ||
            !ProcessInspector::isSameLiveProcess(record->pid, record->startTime)) {
            return std::nullopt;
        }
        return record;
    }
    bool workerStarted(const WorkerRecord& worker) const {
        return test::readFile(home_ / "logs/worker.log")
                   .find("worker pid " + std::to_string(worker.pid) + " started") !=
               std::string::npos;
    }

    // Kills the shell outright and reaps it; its children are left to themselves.
    void kill(GPid shell) {
        ::kill(shell, SIGKILL);
        EXPECT_NE(test::reap(shell, 30s), -1);
    }

    // Waits until `shell` runs its page and a worker it started, then checks that
    // exactly one web server and one worker work on the data folder, that the
    // records name them and that the defaults survived.
    void expectOneOfEach(GPid shell) {
        ASSERT_TRUE(test::eventually(
            [&] {
                const auto worker = workerOf(shell);
                return worker && workerStarted(*worker);
            },
            90s))
            << "the restarted shell did not start its worker";
        DataFolderProcesses running;
        EXPECT_TRUE(test::eventually([&] {
            running = processesOf(home_);
            return running.webServers.size() == 1 && running.workers.size() == 1;
        })) << describe(running);
        ASSERT_EQ(running.webServers.size(), 1u) << describe(running);
        ASSERT_EQ(running.workers.size(), 1u) << describe(running);

        const auto server = ServerRecord::read(home_);
        ASSERT_TRUE(server.has_value());
        EXPECT_EQ(server->pid, running.webServers[0].pid);
        EXPECT_EQ(server->startTime, running.webServers[0].startTime);
        EXPECT_EQ(server->appPid, shell);
        const auto worker = WorkerRecord::read(home_);
        ASSERT_TRUE(worker.has_value());
        EXPECT_EQ(worker->pid, running.workers[0].pid);
        EXPECT_EQ(worker->startTime, running.workers[0].startTime);

        const auto defaults = nlohmann::json::parse(
            test::readFile(dir_ / "config/halcyra/defaults.json"), nullptr, false);
        ASSERT_TRUE(defaults.is_object());
        for (const auto& [key, value] : defaults_.items()) EXPECT_EQ(defaults[key], value) << key;
    }

    // Ends the shell the orderly way and checks that it took its children along.
    void quit(GPid shell) {
        ::kill(shell, SIGTERM);
        const int status = test::reap(shell, 30s);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(test::eventually([&] {
            const auto left = processesOf(home_);
            return left.webServers.empty() && left.workers.empty();
        })) << describe(processesOf(home_));
    }

    test::TempDir dir_{"halcyra-killed-"};
    const fs::path home_ = dir_ / "xdg/Halcyra";
    // Honoured in either configuration: developer overrides are on.
    const nlohmann::json defaults_ = {{"HalcyraDeveloperOverrides", true}, {"menu.pageZoom", 1.25}};
    std::vector<std::string> environment_;
    std::vector<GPid> shells_;
    test::ProcessTreeGuard orphans_;
};

TEST_F(KilledShell, EachKillDuringStartUpLeavesOneServerAndOneWorkerAfterTheNextStart) {
    const fs::path resources = kApp / "Contents/Resources";
    // The web server waits before it becomes the JavaScript runtime, and the worker
    // before it becomes Python: each kill lands at its point, not near it, and the
    // orphan is still waiting when the next shell starts (an orphan that writes to
    // its dead shell's pipe ends itself, which would hide what the next shell does).
    const std::string slowServer =
        "HALCYRA_NODE=" + slowStart(dir_ / "slow-node", resources / "node", "30").string();
    const std::string slowWorker =
        "HALCYRA_PYTHON=" +
        slowStart(dir_ / "slow-python", resources / "python/bin/python", "30").string();
    struct KillPoint {
        const char* name;
        std::vector<std::string> environment;
        std::function<bool(GPid)> reached;
    };
    const KillPoint points[] = {
        {"before the server answers",
         {slowServer},
         [&](GPid shell) {
             const auto server = ServerRecord::read(home_);
             return logged(shell, "] web server pid ") && server && server->appPid == shell &&
                    test::readFile(home_ / "logs/web.log")
                            .find("(pid " + std::to_string(server->pid) + ",") == std::string::npos;
         }},
        {"after ready, with the worker running",
         {},
         [&](GPid shell) {
             const auto worker = workerOf(shell);
             return worker && workerStarted(*worker);
         }},
        {"while the worker starts",
         {slowWorker},
         [&](GPid shell) {
             const auto worker = workerOf(shell);
             return worker && !workerStarted(*worker);
         }},
    };
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        const GPid killed = launch(point.environment);
        ASSERT_GT(killed, 0);
        ASSERT_TRUE(test::eventually([&] { return point.reached(killed); }, 90s))
            << "the shell never reached the point";
        kill(killed);

        const GPid next = launch();
        ASSERT_GT(next, 0);
        expectOneOfEach(next);
        quit(next);
    }
}

}  // namespace
}  // namespace halcyra

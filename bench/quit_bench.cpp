// How long a quit takes: from SIGTERM until every process of the program is gone,
// the assembled shell against the floor of its stack (startup_floor: a bare GTK 4 +
// WebKitGTK window and its Node server, which it stops with SIGTERM on the way out).
//
// Each run starts one program with a fresh home, data and configuration folder,
// waits for "page loaded" in its log (as startup_bench does) and one more second for
// the page to settle. Then it takes every descendant of the program (its web server
// and worker, WebKit's network and web processes and whatever they started) and
// every process whose environment names the run's folder, opens a pidfd for each,
// sends SIGTERM to the program and waits on those pidfds: a process has gone when
// its pidfd turns readable. The figure is the time from SIGTERM to the last exit;
// the program's own exit is printed too. The two programs alternate so drift hits
// both.
//
// Needs a display: run it under tests/gui/with-display.sh (see bench/README.md).
//
// Usage: quit_bench [RUNS] [BUILD_DIR]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "BenchSupport.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted.store(true);
}

struct Sample {
    double allGone = 0;      // seconds from SIGTERM to the last process's exit
    double programGone = 0;  // seconds from SIGTERM to the program's own exit
    std::size_t processes = 0;
};

std::vector<pid_t> allPids() {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        found.push_back(std::stoi(name));
    }
    return found;
}

pid_t parentOf(pid_t pid) {
    const auto fields = halcyra::bench::statFields(pid);
    return fields.size() > 1 ? std::atoi(fields[1].c_str()) : -1;
}

// The command line, arguments separated by spaces.
std::string commandOf(pid_t pid) {
    std::string text = halcyra::bench::procText(pid, "cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

// The program, every process below it, and every process whose environment names
// the run's folder (a child that left the tree still inherited the folder).
bool environmentNames(pid_t pid, const fs::path& folder) {
    return halcyra::bench::procText(pid, "environ").find(folder.string()) != std::string::npos;
}

// `program` (when above 0) and every process below it, and every process whose
// environment names the run's folder (a child that left the tree still inherited
// the folder), with theirs. A process that vanishes during the scan is left out.
std::set<pid_t> processesOf(pid_t program, const fs::path& folder) {
    std::set<pid_t> found;
    if (program > 0) found.insert(program);
    std::map<pid_t, pid_t> parents;
    for (pid_t pid : allPids()) {
        const pid_t parent = parentOf(pid);
        if (parent <= 0) continue;
        parents[pid] = parent;
        if (environmentNames(pid, folder)) found.insert(pid);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (found.count(parent) != 0 && found.insert(pid).second) grew = true;
        }
    }
    return found;
}

int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Waits until every pidfd is readable (its process has exited), at most `limit`.
// Returns the time of the last exit and of the program's, or nothing on time-out.
std::optional<Sample> waitForExits(std::vector<int> fds, int programFd, Clock::time_point sent,
                                   Clock::duration limit) {
    Sample sample;
    sample.processes = fds.size();
    std::vector<bool> gone(fds.size(), false);
    std::size_t left = fds.size();
    while (left > 0) {
        std::vector<pollfd> waiting;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (gone[i]) continue;
            waiting.push_back({fds[i], POLLIN, 0});
            which.push_back(i);
        }
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(sent + limit - Clock::now());
        if (remaining.count() <= 0) return std::nullopt;
        const int ready =
            ::poll(waiting.data(), waiting.size(), static_cast<int>(remaining.count()));
        const auto now = Clock::now();
        if (ready < 0 && errno != EINTR) return std::nullopt;
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            gone[which[k]] = true;
            --left;
            const std::chrono::duration<double> elapsed = now - sent;
            sample.allGone = std::max(sample.allGone, elapsed.count());
            if (fds[which[k]] == programFd) sample.programGone = elapsed.count();
        }
    }
    return sample;
}

std::optional<Sample> runOnce(const std::vector<std::string>& command, const fs::path& folder,
                              const fs::path& log) {
    const auto launched = halcyra::bench::launchInFreshFolders(command, folder);
    if (!launched) return std::nullopt;
    pid_t pid = launched->pid;
    const auto started = launched->started;
    const std::string& output = launched->output;
    const char* program = command.front().c_str();

    bool loaded = false;
    bool ended = false;
    const auto limit = started + std::chrono::seconds(60);
    while (!interrupted && Clock::now() < limit) {
        if (halcyra::bench::fileHas(log, "page loaded")) {
            loaded = true;
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!loaded) {
        std::fprintf(stderr, "%s: no \"page loaded\" in %s; its output:\n", program, log.c_str());
        std::ifstream text(output);
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(text), {}).c_str());
    }

    std::optional<Sample> sample;
    if (!ended) {
        if (loaded) std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<int> fds;
        int programFd = -1;
        for (pid_t process : processesOf(pid, folder)) {
            const int fd = openPidfd(process);
            if (fd < 0) continue;  // gone meanwhile
            fds.push_back(fd);
            if (process == pid) programFd = fd;
        }
        const auto sent = Clock::now();
        ::kill(pid, SIGTERM);
        if (loaded) {
            sample = waitForExits(fds, programFd, sent, std::chrono::seconds(20));
            if (!sample)
                std::fprintf(stderr, "%s: not everything ended 20 s after SIGTERM\n", program);
        }
        for (int fd : fds) ::close(fd);
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    // Nothing of the run may be left, whatever happened above.
    for (int tries = 0; tries < 100; ++tries) {
        if (processesOf(0, folder).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t stray : processesOf(0, folder)) {
        // Through a pidfd, and only while it still is the run's: the id may have
        // been given to another process since the scan.
        const int pidfd = openPidfd(stray);
        if (pidfd < 0) continue;
        if (environmentNames(stray, folder)) {
            std::fprintf(stderr, "stray process %d (%s) of %s; killed\n", stray,
                         commandOf(stray).c_str(), program);
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            sample.reset();
        }
        ::close(pidfd);
    }
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const auto programs =
        halcyra::bench::findPrograms("quit_bench", argc, argv, HALCYRA_BENCH_BUILD_DIR);
    if (!programs) return 2;

    std::vector<double> shellTimes, floorTimes, shellOwn, floorOwn;
    const bool finished = halcyra::bench::alternate(
        runs, *programs, "quit-bench", interrupted,
        [&](bool shellTurn, int round, const halcyra::bench::RunCommand& command,
            const fs::path& folder) {
            const std::optional<Sample> sample = runOnce(command.arguments, folder, command.log);
            if (!sample) return false;
            (shellTurn ? shellTimes : floorTimes).push_back(sample->allGone);
            (shellTurn ? shellOwn : floorOwn).push_back(sample->programGone);
            std::printf("run %d %-6s all gone %6.0f ms  program gone %6.0f ms  (%zu processes)\n",
                        round + 1, shellTurn ? "shell" : "floor", sample->allGone * 1000,
                        sample->programGone * 1000, sample->processes);
            std::fflush(stdout);
            return true;
        });
    if (!finished || interrupted || shellTimes.empty() || floorTimes.empty()) return 1;

    using halcyra::bench::median;
    std::printf(
        "\nSIGTERM to every process gone (median): shell %.0f ms, floor %.0f ms, ratio %.2f "
        "(goal <= 1.20)\n",
        median(shellTimes) * 1000, median(floorTimes) * 1000,
        median(shellTimes) / median(floorTimes));
    std::printf("SIGTERM to the program gone (median):   shell %.0f ms, floor %.0f ms\n",
                median(shellOwn) * 1000, median(floorOwn) * 1000);
    return 0;
}

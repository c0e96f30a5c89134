// Start-up time and memory of the assembled bundle against the floor of its stack
// (startup_floor: a bare GTK 4 + WebKitGTK window that starts the same stand-in
// server, polls its health every 250 ms and loads the same page).
//
// Each run starts one program with a fresh home, data and configuration folder and
// waits for "page loaded" in its log (the shell's app.log, the floor's own log; both
// read every 2 ms the same way). It records the time from launch to that line, and
// the resident memory of the program's process (the UI process; WebKit's helper
// processes are not counted on either side) one second later, and again once the
// process has come to rest: no processor time used for a whole second (WebKit
// still animates its overlay scrollbars away for a few seconds after a load, on both
// sides, and a window that draws holds its frames' images). Then it sends SIGTERM,
// waits for the program to end and checks that no process of the run is left. The
// two programs alternate so drift hits both.
//
// Needs a display: run it under tests/gui/with-display.sh (see bench/README.md).
// GSK_RENDERER, when set, reaches both programs, so both draw with that renderer;
// unset, each makes its own choice (the shell picks cairo where OpenGL is software).
//
// Usage: startup_bench [RUNS] [BUILD_DIR]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <optional>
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
    double seconds = 0;
    long rssKiB = 0;
    long restingRssKiB = 0;
    double restAfterSeconds = 0;  // from "page loaded"
};

// User and system time the process has used, in clock ticks; -1 once it is gone.
long long cpuTicks(pid_t pid) {
    // utime and stime: fields 14 and 15 of proc(5).
    const auto fields = halcyra::bench::statFields(pid);
    if (fields.size() < 13) return -1;
    return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());
}

// Waits until `pid` has used no processor time for a second (at most 30 s) and
// returns the seconds waited; nullopt when the process ended.
std::optional<double> waitForRest(pid_t pid) {
    const auto start = Clock::now();
    long long last = cpuTicks(pid);
    auto quietSince = Clock::now();
    while (!interrupted && Clock::now() - start < std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const long long now = cpuTicks(pid);
        if (now < 0) return std::nullopt;
        if (now != last) {
            last = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= std::chrono::seconds(1)) {
            break;
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Processes whose environment names the run's folder: the program and every
// child it started (they all inherit the folder in HOME or the data folder).
std::vector<pid_t> processesOf(const fs::path& folder) {
    std::vector<pid_t> found;
    const std::string needle = folder.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (halcyra::bench::procText(pid, "environ").find(needle) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

std::optional<Sample> runOnce(const std::vector<std::string>& command, const fs::path& folder,
                              const fs::path& log) {
    const auto launched = halcyra::bench::launchInFreshFolders(command, folder);
    if (!launched) return std::nullopt;
    pid_t pid = launched->pid;
    const auto started = launched->started;
    const std::string& output = launched->output;
    const char* program = command.front().c_str();

    std::optional<Sample> sample;
    const auto limit = started + std::chrono::seconds(60);
    while (!interrupted && Clock::now() < limit) {
        if (halcyra::bench::fileHas(log, "page loaded")) {
            const std::chrono::duration<double> elapsed = Clock::now() - started;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            Sample measured{elapsed.count(),
                            halcyra::bench::statusKiB(std::to_string(pid), "VmRSS")};
            if (const auto waited = waitForRest(pid)) {
                measured.restingRssKiB = halcyra::bench::statusKiB(std::to_string(pid), "VmRSS");
                measured.restAfterSeconds = 1 + *waited;
                sample = measured;
            }
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!sample) {
        std::fprintf(stderr, "%s: no \"page loaded\" in %s; its output:\n", program, log.c_str());
        std::ifstream text(output);
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(text), {}).c_str());
    }

    if (pid > 0) {
        ::kill(pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "%s did not end 20 s after SIGTERM; killed\n", program);
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The shell must leave nothing behind; the floor ends its server itself.
    for (int tries = 0; tries < 100; ++tries) {
        if (processesOf(folder).empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (pid_t stray : processesOf(folder)) {
        std::fprintf(stderr, "stray process %d of %s; killed\n", stray, program);
        ::kill(stray, SIGKILL);
    }
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const auto programs =
        halcyra::bench::findPrograms("startup_bench", argc, argv, HALCYRA_BENCH_BUILD_DIR);
    if (!programs) return 2;

    std::vector<double> shellTimes, floorTimes, shellRss, floorRss, shellRest, floorRest;
    const bool finished = halcyra::bench::alternate(
        runs, *programs, "startup-bench", interrupted,
        [&](bool shellTurn, int round, const halcyra::bench::RunCommand& command,
            const fs::path& folder) {
            const std::optional<Sample> sample = runOnce(command.arguments, folder, command.log);
            if (!sample) return false;
            (shellTurn ? shellTimes : floorTimes).push_back(sample->seconds);
            (shellTurn ? shellRss : floorRss).push_back(static_cast<double>(sample->rssKiB));
            (shellTurn ? shellRest : floorRest)
                .push_back(static_cast<double>(sample->restingRssKiB));
            std::printf("run %d %-6s %6.0f ms  %7.1f MiB after 1 s  %7.1f MiB at rest (%.1f s)\n",
                        round + 1, shellTurn ? "shell" : "floor", sample->seconds * 1000,
                        sample->rssKiB / 1024.0, sample->restingRssKiB / 1024.0,
                        sample->restAfterSeconds);
            std::fflush(stdout);
            return true;
        });
    if (!finished || interrupted || shellTimes.empty() || floorTimes.empty()) return 1;

    const double timeRatio =
        halcyra::bench::median(shellTimes) / halcyra::bench::median(floorTimes);
    const double rssRatio = halcyra::bench::median(shellRss) / halcyra::bench::median(floorRss);
    const double restRatio =
        halcyra::bench::median(shellRest) / halcyra::bench::median(floorRest);
    std::printf(
        "\nlaunch to page loaded (median): shell %.0f ms, floor %.0f ms, ratio %.2f (goal <= "
        "1.00)\n",
        halcyra::bench::median(shellTimes) * 1000, halcyra::bench::median(floorTimes) * 1000,
        timeRatio);
    std::printf(
        "UI process RSS 1 s after (med.): shell %.1f MiB, floor %.1f MiB, ratio %.2f\n",
        halcyra::bench::median(shellRss) / 1024, halcyra::bench::median(floorRss) / 1024, rssRatio);
    std::printf(
        "UI process RSS at rest (median): shell %.1f MiB, floor %.1f MiB, ratio %.2f (goal <= "
        "1.20)\n",
        halcyra::bench::median(shellRest) / 1024, halcyra::bench::median(floorRest) / 1024,
        restRatio);
    return 0;
}

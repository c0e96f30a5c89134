// Start-up time and memory of the assembled bundle against the floor of its stack
// (startup_floor: a bare GTK 4 + WebKitGTK window that starts the same stand-in
// server, polls its health every 250 ms and loads the same page).
//
// Each run starts one program with a fresh home, data and configuration folder and
// waits for "page loaded" in its log (the shell's app.log, the floor's own log; both
// read every 2 ms the same way). It records the time from launch to that line, and
// the resident memory of the program's process (the UI process; WebKit's helper
// processes are not counted on either side) one second later, when the page has
// settled. Then it sends SIGTERM, waits for the program to end and checks that no
// process of the run is left. The two programs alternate so drift hits both.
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

extern char** environ;

namespace {

std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted.store(true);
}

struct Sample {
    double seconds = 0;
    long rssKiB = 0;
};

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool fileHas(const fs::path& path, const std::string& text) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str().find(text) != std::string::npos;
}

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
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
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(environment)),
                            std::istreambuf_iterator<char>());
        if (content.find(needle) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

std::optional<Sample> runOnce(const std::vector<std::string>& command, const fs::path& folder,
                              const fs::path& log) {
    for (const char* sub : {"home", "data", "config", "cache"})
        fs::create_directories(folder / sub);
    std::vector<std::string> environment = {
        "HOME=" + (folder / "home").string(),
        "XDG_DATA_HOME=" + (folder / "data").string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
        "XDG_CACHE_HOME=" + (folder / "cache").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
    };
    // Only the display: no session bus, so neither program can hand itself to an
    // instance running outside the benchmark.
    for (const char* name : {"DISPLAY", "XDG_RUNTIME_DIR", "GSK_RENDERER"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = command;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = (folder / "output.txt").string();
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    pid_t pid = -1;
    const auto started = Clock::now();
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "could not start %s: %s\n", argv[0], std::strerror(error));
        return std::nullopt;
    }

    std::optional<Sample> sample;
    const auto limit = started + std::chrono::seconds(60);
    while (!interrupted && Clock::now() < limit) {
        if (fileHas(log, "page loaded")) {
            const std::chrono::duration<double> elapsed = Clock::now() - started;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            sample = Sample{elapsed.count(), residentKiB(pid)};
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!sample) {
        std::fprintf(stderr, "%s: no \"page loaded\" in %s; its output:\n", argv[0], log.c_str());
        std::ifstream text(output);
        std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(text), {}).c_str());
    }

    if (pid > 0) {
        ::kill(pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                std::fprintf(stderr, "%s did not end 20 s after SIGTERM; killed\n", argv[0]);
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
        std::fprintf(stderr, "stray process %d of %s; killed\n", stray, argv[0]);
        ::kill(stray, SIGKILL);
    }
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path build =
        fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(HALCYRA_BENCH_BUILD_DIR));
    const fs::path shell = build / "Halcyra.app/Contents/MacOS/Halcyra";
    const fs::path resources = build / "Halcyra.app/Contents/Resources";
    const fs::path floorProgram = build / "bench/startup_floor";
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr,
                     "startup_bench needs a display; run it under tests/gui/with-display.sh\n");
        return 2;
    }
    for (const auto& needed : {shell, resources / "web/server.js", floorProgram}) {
        if (!fs::exists(needed)) {
            std::fprintf(stderr, "missing %s: build the bundle and the benchmarks first\n",
                         needed.c_str());
            return 2;
        }
    }

    std::vector<double> shellTimes, floorTimes, shellRss, floorRss;
    for (int run = 0; run < runs && !interrupted; ++run) {
        for (int turn = 0; turn < 2 && !interrupted; ++turn) {
            const bool shellTurn = (run + turn) % 2 == 0;
            const halcyra::bench::ScratchFolder scratch("startup-bench");
            if (scratch.path().empty()) {
                std::fprintf(stderr, "could not make a temporary folder\n");
                return 1;
            }
            std::optional<Sample> sample;
            if (shellTurn) {
                sample = runOnce({shell.string()}, scratch.path(),
                                 scratch.path() / "data/Halcyra/logs/app.log");
            } else {
                const fs::path data = scratch.path() / "data/floor";
                fs::create_directories(data);
                sample = runOnce({floorProgram.string(), resources.string(), data.string(),
                                  std::to_string(freePort()), (data / "floor.log").string()},
                                 scratch.path(), data / "floor.log");
            }
            if (!sample) return 1;
            (shellTurn ? shellTimes : floorTimes).push_back(sample->seconds);
            (shellTurn ? shellRss : floorRss).push_back(static_cast<double>(sample->rssKiB));
            std::printf("run %d %-6s %6.0f ms  %7.1f MiB\n", run + 1, shellTurn ? "shell" : "floor",
                        sample->seconds * 1000, sample->rssKiB / 1024.0);
            std::fflush(stdout);
        }
    }
    if (interrupted || shellTimes.empty() || floorTimes.empty()) return 1;

    const double timeRatio =
        halcyra::bench::median(shellTimes) / halcyra::bench::median(floorTimes);
    const double rssRatio = halcyra::bench::median(shellRss) / halcyra::bench::median(floorRss);
    std::printf(
        "\nlaunch to page loaded (median): shell %.0f ms, floor %.0f ms, ratio %.2f (goal <= "
        "1.00)\n",
        halcyra::bench::median(shellTimes) * 1000, halcyra::bench::median(floorTimes) * 1000,
        timeRatio);
    std::printf(
        "UI process RSS (median):        shell %.1f MiB, floor %.1f MiB, ratio %.2f (goal <= "
        "1.20)\n",
        halcyra::bench::median(shellRss) / 1024, halcyra::bench::median(floorRss) / 1024, rssRatio);
    return 0;
}

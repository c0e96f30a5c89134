#pragma once
// Shared by the benchmark programs: a temporary folder that is removed however the
// program leaves its scope, the median of a series, and what the benchmarks that set
// the shell against the floor of its stack (startup_floor) have in common.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace halcyra::bench {

// A new folder in the temporary folder (TMPDIR decides which file system), named
// `prefix` + "-XXXXXX"; empty path when it could not be made.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    if (n == 0) return 0;
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A size field of /proc/<process>/status ("VmRSS", "VmHWM", …) in KiB, for "self" or
// a process id; -1 when the process or the field is not there.
inline long statusKiB(const std::string& process, const char* field) {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

// A /proc file's text; what could be read when the process goes away meanwhile
// (reading a vanishing process's file fails with ESRCH part-way).
inline std::string procText(pid_t pid, const char* name) {
    std::string text;
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

// The fields of /proc/<pid>/stat after the command name, from the state on (field 3
// of proc(5) is element 0); empty once the process is gone. The command name may hold
// spaces and parentheses, so the fields follow the last ")".
inline std::vector<std::string> statFields(pid_t pid) {
    const std::string text = procText(pid, "stat");
    std::vector<std::string> fields;
    const auto close = text.rfind(')');
    if (close == std::string::npos) return fields;
    std::istringstream stream(text.substr(close + 1));
    for (std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

inline bool fileHas(const std::filesystem::path& path, const std::string& text) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str().find(text) != std::string::npos;
}

inline int freePort() {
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

// The shell's bundle and the floor program of a build folder (argv[2], else the one
// the benchmarks were built in); nothing, with the reason on stderr, when they are
// missing or there is no display.
struct Programs {
    std::filesystem::path shell;
    std::filesystem::path resources;
    std::filesystem::path floor;
};

inline std::optional<Programs> findPrograms(const char* benchmark, int argc, char** argv,
                                            const char* builtIn) {
    namespace fs = std::filesystem;
    const fs::path build = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(builtIn));
    Programs programs{build / "Halcyra.app/Contents/MacOS/Halcyra",
                      build / "Halcyra.app/Contents/Resources", build / "bench/startup_floor"};
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "%s needs a display; run it under tests/gui/with-display.sh\n",
                     benchmark);
        return std::nullopt;
    }
    for (const auto& needed :
         {programs.shell, programs.resources / "web/server.js", programs.floor}) {
        if (!fs::exists(needed)) {
            std::fprintf(stderr, "missing %s: build the bundle and the benchmarks first\n",
                         needed.c_str());
            return std::nullopt;
        }
    }
    return programs;
}

// One run's command in `folder` and the log that says "page loaded": the shell's
// app.log, or the floor's own log in a data folder of its own on a free port.
struct RunCommand {
    std::vector<std::string> arguments;
    std::filesystem::path log;
};

inline RunCommand commandFor(bool shell, const Programs& programs,
                             const std::filesystem::path& folder) {
    if (shell) return {{programs.shell.string()}, folder / "data/Halcyra/logs/app.log"};
    const std::filesystem::path data = folder / "data/floor";
    std::filesystem::create_directories(data);
    return {{programs.floor.string(), programs.resources.string(), data.string(),
             std::to_string(freePort()), (data / "floor.log").string()},
            data / "floor.log"};
}

// `runs` rounds of one shell run and one floor run, which of them goes first taking
// turns so that drift hits both, each in a scratch folder of its own named after
// `prefix`. `measure(shell, round, command, folder)` makes one run and returns false to
// stop; false when a run or a folder failed.
template <typename Measure>
bool alternate(int runs, const Programs& programs, const std::string& prefix,
               const std::atomic<bool>& interrupted, Measure measure) {
    for (int round = 0; round < runs && !interrupted; ++round) {
        for (int turn = 0; turn < 2 && !interrupted; ++turn) {
            const bool shell = (round + turn) % 2 == 0;
            const ScratchFolder scratch(prefix);
            if (scratch.path().empty()) {
                std::fprintf(stderr, "could not make a temporary folder\n");
                return false;
            }
            const RunCommand command = commandFor(shell, programs, scratch.path());
            if (!measure(shell, round, command, scratch.path())) return false;
        }
    }
    return true;
}

// Starts `command` with a fresh home, data, configuration and cache folder under
// `folder`, its output in folder/output.txt. Only the display reaches it (and
// GSK_RENDERER when set, so both programs draw alike): no session bus, so neither
// program can hand itself to an instance running outside the benchmark.
struct Launched {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point started;
    std::string output;
};

inline std::optional<Launched> launchInFreshFolders(const std::vector<std::string>& command,
                                                    const std::filesystem::path& folder) {
    for (const char* sub : {"home", "data", "config", "cache"})
        std::filesystem::create_directories(folder / sub);
    std::vector<std::string> environment = {
        "HOME=" + (folder / "home").string(),
        "XDG_DATA_HOME=" + (folder / "data").string(),
        "XDG_CONFIG_HOME=" + (folder / "config").string(),
        "XDG_CACHE_HOME=" + (folder / "cache").string(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
    };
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

    Launched launched;
    launched.output = (folder / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, launched.output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    launched.started = std::chrono::steady_clock::now();
    const int error =
        posix_spawn(&launched.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "could not start %s: %s\n", argv[0], std::strerror(error));
        return std::nullopt;
    }
    return launched;
}

}  // namespace halcyra::bench

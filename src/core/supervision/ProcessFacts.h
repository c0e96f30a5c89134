#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halcyra {

// What the kernel says about one process (and, below, the lookups that answer it). A process the
// shell records or signals is identified by `pid` together with `startTime`, so that a recycled id
// is never taken for the process first recorded under it.
struct ProcessFacts {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t pgid = 0;
    std::uint32_t uid = 0;
    // Microseconds since 1970: the boot time plus the process's start ticks.
    std::uint64_t startTime = 0;
    // Empty when the lookup fails (another user's process, say).
    std::string executablePath;
    std::string cwd;
    // The executable's file name (at most 32 bytes), else the kernel's short command name.
    std::string name;
    // Exited and waiting to be reaped.
    bool isZombie = false;

    friend bool operator==(const ProcessFacts&, const ProcessFacts&) = default;
};

// Where one process sits in the process tree and in the process groups.
struct ProcessLink {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t pgid = 0;

    friend bool operator==(const ProcessLink&, const ProcessLink&) = default;
};

// Questions about other processes, answered from /proc without launching tools.
// A process that is gone, an id of 0 or less, or an entry that cannot be read
// gives an empty answer; nothing throws.
// Thread affinity: any thread; no shared state beyond the boot time, read once.
class ProcessInspector {
public:
    ProcessInspector() = delete;

    // None for ids of 0 or less, vanished processes, threads that are not a
    // process's main thread, and entries that cannot be read in full.
    static std::optional<ProcessFacts> facts(std::int32_t pid);
    // The facts exist, carry this start time and are not a zombie's.
    static bool isSameLiveProcess(std::int32_t pid, std::uint64_t startTime);
    // The executable's path (invalid UTF-8 repaired), or empty.
    static std::string executablePath(std::int32_t pid);
    // The working folder, or empty.
    static std::string workingDirectory(std::int32_t pid);
    // Processes whose parent is `pid`, ascending.
    static std::vector<std::int32_t> children(std::int32_t pid);
    // Processes in the process group `pgid`, ascending.
    static std::vector<std::int32_t> groupMembers(std::int32_t pgid);
    // The parent and group of every process, ascending by id, from one pass over
    // /proc: for questions about many processes at once, each of which would
    // otherwise read all of /proc again.
    static std::vector<ProcessLink> links();
    // Processes holding a TCP socket that listens on `port` (IPv4 or IPv6), each
    // once, ascending. Processes of other users are seen only with the rights to
    // read their descriptors.
    static std::vector<std::int32_t> listeningPids(int port);
};

}  // namespace halcyra

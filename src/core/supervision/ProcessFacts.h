#pragma once

#include <cstdint>
#include <string>

namespace halcyra {

// What the kernel says about one process. A process the shell records or signals
// is identified by `pid` together with `startTime`, so that a recycled id is never
// taken for the process first recorded under it.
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

}  // namespace halcyra

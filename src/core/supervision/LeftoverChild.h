#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/supervision/ProcessFacts.h"

namespace halcyra {

// What a new launch does with a child that its data folder's records name (the web
// server of "run/web-server.json", the worker of "run/worker.json"). A shell that is
// killed outright cannot stop its children, and two web servers or two workers must
// never work on one data folder side by side; yet a record may be stale (its process
// exited and the id was reused), or name the child of another copy of the shell that
// still runs on the same data folder.
//
// Thread affinity: none. `judge` is pure.
class LeftoverChild {
public:
    LeftoverChild() = delete;

    // A child as its record names it.
    struct Recorded {
        std::int32_t pid = 0;
        // ProcessFacts::startTime when it was launched; 0 when unknown.
        std::uint64_t startTime = 0;
        // The shell that launched it.
        std::int32_t appPid = 0;
    };

    enum class Verdict {
        // No live process is that child: it exited, or its id now names another
        // process (the start times differ). Nothing to do.
        gone,
        // It runs as another user: not ours to signal.
        foreign,
        // The shell that launched it still runs (it is still the child's parent),
        // and it is not this process: another copy's child, left alone.
        ownedByRunningShell,
        // Its shell is gone (or it is this process, whose earlier launch is over):
        // this launch stops it before starting its own.
        leftover,
    };

    // `now`: the current facts of the recorded id (none when it is gone). A child's
    // parent id equals the launching shell's only while that shell lives: an orphan
    // goes to init or a subreaper, which existed before the shell and so never has
    // its id.
    static Verdict judge(const Recorded& recorded, const std::optional<ProcessFacts>& now,
                         std::int32_t ownPid, std::uint32_t ownUid);
};

}  // namespace halcyra

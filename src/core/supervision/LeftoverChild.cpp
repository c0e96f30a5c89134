#include "core/supervision/LeftoverChild.h"

namespace halcyra {

LeftoverChild::Verdict LeftoverChild::judge(const Recorded& recorded,
                                            const std::optional<ProcessFacts>& now,
                                            std::int32_t ownPid, std::uint32_t ownUid) {
    // An unknown start time cannot tell the child from a process that reused its id.
    if (recorded.pid <= 0 || recorded.startTime == 0) return Verdict::gone;
    if (!now || now->pid != recorded.pid || now->isZombie || now->startTime != recorded.startTime) {
        return Verdict::gone;
    }
    if (now->uid != ownUid) return Verdict::foreign;
    if (now->ppid == recorded.appPid && recorded.appPid != ownPid) {
        return Verdict::ownedByRunningShell;
    }
    return Verdict::leftover;
}

}  // namespace halcyra

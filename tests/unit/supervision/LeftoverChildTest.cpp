/*
 * Checks the verdict on a child process that an earlier launch recorded. judge gets plain values:
 * the record, the facts about whatever holds that id now (none if nothing does), and the caller's
 * own pid and uid, so no real process is needed.
 */
#include "core/supervision/LeftoverChild.h"

#include <gtest/gtest.h>

#include <optional>

namespace halcyra {
namespace {

using Verdict = LeftoverChild::Verdict;

constexpr std::int32_t ownPid = 500;
constexpr std::uint32_t ownUid = 1000;
const LeftoverChild::Recorded recorded{
    .pid = 4242, .startTime = 1'700'000'000'000'000, .appPid = 4200};

// The recorded child, found still running under our own user. Just the parent varies between
// cases: 4200 is the recorded shell, so another parent means that shell no longer holds the child.
ProcessFacts running(std::int32_t ppid) {
    return ProcessFacts{
        .pid = 4242, .ppid = ppid, .pgid = 4242, .uid = ownUid, .startTime = recorded.startTime};
}

TEST(LeftoverChild, StopsOnlyTheRecordedProcessOfAShellThatIsGone) {
    struct Case {
        const char* name;
        LeftoverChild::Recorded recorded;
        std::optional<ProcessFacts> now;
        Verdict expected;
    };
    auto reused = running(1);
    // Same pid 4242 but a different start time: the pid alone does not identify a process.
    reused.startTime += 10'000;
    auto zombie = running(1);
    zombie.isZombie = true;
    auto otherUser = running(1);
    otherUser.uid = 0;
    auto unknownStart = recorded;
    unknownStart.startTime = 0;
    auto ownEarlierLaunch = recorded;
    // When the recorded shell id equals our own 500, a parent of 500 is no sign of another running
    // shell, so the verdict is leftover with parent 500 as with parent 1.
    ownEarlierLaunch.appPid = ownPid;
    const Case cases[] = {
        {"orphaned to init", recorded, running(1), Verdict::leftover},
        {"orphaned to a subreaper", recorded, running(1234), Verdict::leftover},
        {"its shell still runs", recorded, running(4200), Verdict::ownedByRunningShell},
        {"launched by this process earlier", ownEarlierLaunch, running(ownPid), Verdict::leftover},
        {"this process reuses the dead shell's id", ownEarlierLaunch, running(1),
         Verdict::leftover},
        {"gone", recorded, std::nullopt, Verdict::gone},
        {"its id now names another process", recorded, reused, Verdict::gone},
        {"exited, not yet reaped", recorded, zombie, Verdict::gone},
        {"recorded without a start time", unknownStart, running(1), Verdict::gone},
        {"another user's process", recorded, otherUser, Verdict::foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LeftoverChild::judge(c.recorded, c.now, ownPid, ownUid), c.expected);
    }
}

}  // namespace
}  // namespace halcyra

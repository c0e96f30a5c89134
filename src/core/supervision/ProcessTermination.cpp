#include "core/supervision/ProcessTermination.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/supervision/ProcessFacts.h"

namespace halcyra {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Rechecks after SIGKILL: the kernel needs a moment to tear a process down; a
// process still there after this many rechecks is left to the caller's report.
constexpr int killChecks = 20;
// A grace longer than a day is a mistake, not a wish; capping it keeps deadline
// arithmetic clear of overflow.
constexpr int maxGraceSeconds = 24 * 60 * 60;

// A pidfd turns readable when its process exits.
bool reportsExit(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

// The pidfds to wait on for the targets still alive at the last check.
struct Watch {
    std::vector<int> pidfds;
    // A pidfd already reports an exit: check again at once instead of waiting.
    bool exited = false;
};

Watch watchOf(std::map<std::int32_t, UniqueFd>& pidfds, const std::vector<ProcessFacts>& alive) {
    Watch watch;
    for (const auto& target : alive) {
        const auto found = pidfds.find(target.pid);
        if (found == pidfds.end()) continue;
        if (!reportsExit(found->second.get())) {
            watch.pidfds.push_back(found->second.get());
        } else if (ProcessInspector::isSameLiveProcess(target.pid, target.startTime)) {
            // Ended by its pidfd, live by /proc (a leader whose threads linger): the
            // pidfd can tell nothing more, and waiting on it would spin. Rechecks
            // take over.
            pidfds.erase(found);
        } else {
            watch.exited = true;
        }
    }
    return watch;
}

// Completes once every pidfd has turned readable; the descriptors stay owned by
// the caller.
asio::awaitable<void> allExited(std::vector<int> pidfds) {
    const auto executor = co_await asio::this_coro::executor;
    for (int pidfd : pidfds) {
        asio::posix::stream_descriptor descriptor(executor, pidfd);
        struct Lent {
            asio::posix::stream_descriptor& descriptor;
            ~Lent() { descriptor.release(); }
        } lent{descriptor};
        // The event loop learns of readiness only as it changes: an exit that came
        // before the wait would never complete it.
        if (reportsExit(pidfd)) continue;
        co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::use_awaitable);
    }
}

// Waits until every pidfd has turned readable or `until` has come. False when the
// pidfds could not be waited on (the event loop refused them).
asio::awaitable<bool> exitsOrUntil(std::vector<int> pidfds, SteadyClock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    if (pidfds.empty()) {
        // The timer is never cancelled; an error could only come from the context
        // being shut down, and then checking once more a little early does no harm.
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return true;
    }
    try {
        co_await (timer.async_wait(asio::use_awaitable) || allExited(std::move(pidfds)));
    } catch (const std::exception&) {
        co_return false;
    }
    co_return true;
}

// Waits until none of `alive` is the same live process any more, or `deadline` has
// come; returns those still alive then. Exits are seen through the pidfds as they
// happen. The check every `recheck` is for targets without a pidfd, and bounds
// what a wake-up the event loop might miss (an exit in the instant between the
// last look and the wait) can cost.
asio::awaitable<std::vector<ProcessFacts>> untilGone(std::vector<ProcessFacts> alive,
                                                     std::map<std::int32_t, UniqueFd>& pidfds,
                                                     SteadyClock::time_point deadline,
                                                     SteadyClock::duration recheck) {
    for (;;) {
        alive = ProcessTermination::stillAlive(alive);
        const auto now = SteadyClock::now();
        if (alive.empty() || now >= deadline) co_return alive;
        auto watch = watchOf(pidfds, alive);
        if (watch.exited) continue;
        const auto until = std::min(deadline, now + recheck);
        if (!co_await exitsOrUntil(std::move(watch.pidfds), until)) pidfds.clear();
    }
}

// The same, blocking the calling thread, with the deadline on the wall clock.
std::vector<ProcessFacts> untilGoneNow(std::vector<ProcessFacts> alive,
                                       std::map<std::int32_t, UniqueFd>& pidfds,
                                       std::chrono::system_clock::time_point deadline,
                                       std::chrono::system_clock::duration recheck) {
    for (;;) {
        alive = ProcessTermination::stillAlive(alive);
        const auto now = std::chrono::system_clock::now();
        if (alive.empty() || now >= deadline) return alive;
        const auto watch = watchOf(pidfds, alive);
        if (watch.exited) continue;
        const auto until = std::min(deadline, now + recheck);
        std::vector<pollfd> entries;
        for (int pidfd : watch.pidfds) entries.push_back({pidfd, POLLIN, 0});
        // Rounded up, so that a wait shorter than a millisecond still waits.
        const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        // Any exit wakes the wait, and the next round checks what is left; an
        // interruption only makes that round come early.
        ::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()));
    }
}

}  // namespace

asio::awaitable<void> ProcessTermination::run(std::vector<std::int32_t> roots, Duration grace,
                                              Duration recheck) {
    const auto [targets, groups] = collect(roots);
    if (targets.empty()) co_return;

    auto pidfds = openPidfds(targets);
    send(SIGTERM, targets, groups, pidfds);
    const auto deadline =
        SteadyClock::now() + std::min<Duration>(grace, std::chrono::seconds(maxGraceSeconds));
    auto alive = co_await untilGone(targets, pidfds, deadline, recheck);
    if (alive.empty()) co_return;

    send(SIGKILL, alive, groups, pidfds);
    co_await untilGone(std::move(alive), pidfds, SteadyClock::now() + killChecks * recheck,
                       recheck);
}

void ProcessTermination::terminateNow(const std::vector<std::int32_t>& roots, double graceSeconds,
                                      Duration recheck) {
    const auto [targets, groups] = collect(roots);
    if (targets.empty()) return;

    auto pidfds = openPidfds(targets);
    send(SIGTERM, targets, groups, pidfds);
    // On the wall clock: a clock step during these few seconds only lengthens or
    // shortens the grace, and the SIGKILL pass bounds what follows. A negative or
    // NaN grace means none.
    using WallClock = std::chrono::system_clock;
    const double seconds = graceSeconds > 0 ? std::min<double>(graceSeconds, maxGraceSeconds) : 0.0;
    const auto deadline = WallClock::now() + std::chrono::duration_cast<WallClock::duration>(
                                                 std::chrono::duration<double>(seconds));
    const auto step = std::chrono::duration_cast<WallClock::duration>(recheck);
    auto alive = untilGoneNow(targets, pidfds, deadline, step);
    if (alive.empty()) return;

    send(SIGKILL, alive, groups, pidfds);
    untilGoneNow(std::move(alive), pidfds, WallClock::now() + killChecks * step, step);
}

ProcessTermination::Pidfds ProcessTermination::openPidfds(
    const std::vector<ProcessFacts>& targets) {
    Pidfds pidfds;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    for (const auto& target : targets) {
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, target.pid, 0)));
        // Checked after opening: if the id still names the collected process now,
        // it named it when the pidfd was opened, and the pidfd stays that
        // process's whatever becomes of the id.
        if (pidfd && ProcessInspector::isSameLiveProcess(target.pid, target.startTime)) {
            pidfds.emplace(target.pid, std::move(pidfd));
        }
    }
#else
    (void)targets;
#endif
    return pidfds;
}

ProcessTermination::Collected ProcessTermination::collect(const std::vector<std::int32_t>& roots) {
    std::vector<ProcessFacts> rootFacts;
    for (auto root : roots) {
        if (auto facts = ProcessInspector::facts(root)) rootFacts.push_back(std::move(*facts));
    }
    Collected collected;
    collected.groups = signallableGroups(rootFacts, ::getpgrp());

    // One pass over /proc answers for the whole tree and every group.
    const auto links = ProcessInspector::links();
    auto ids = descendants(roots, links);
    // A process that left the tree but stayed in the group (a double-forked
    // helper, say) is found only through the group.
    for (const auto& link : links) {
        if (collected.groups.count(link.pgid) != 0) ids.push_back(link.pid);
    }
    const std::int32_t self = ::getpid();
    std::erase(ids, self);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    for (auto id : ids) {
        auto facts = ProcessInspector::facts(id);
        if (facts && !facts->isZombie) collected.targets.push_back(std::move(*facts));
    }
    return collected;
}

std::set<std::int32_t> ProcessTermination::signallableGroups(const std::vector<ProcessFacts>& roots,
                                                             std::int32_t ownGroup) {
    std::set<std::int32_t> groups;
    for (const auto& root : roots) {
        // Only a group the root leads is the root's to take down whole; a root that
        // merely belongs to a group shares it with processes it did not start.
        // kill(0) and kill(-1) would reach the shell's group or every process.
        if (root.pgid == root.pid && root.pgid > 1 && root.pgid != ownGroup) {
            groups.insert(root.pgid);
        }
    }
    return groups;
}

std::vector<std::int32_t> ProcessTermination::descendants(const std::vector<std::int32_t>& roots) {
    return descendants(roots, ProcessInspector::links());
}

std::vector<std::int32_t> ProcessTermination::descendants(const std::vector<std::int32_t>& roots,
                                                          const std::vector<ProcessLink>& links) {
    // Ascending within each parent, as the links come.
    std::unordered_map<std::int32_t, std::vector<std::int32_t>> childrenOf;
    for (const auto& link : links) childrenOf[link.ppid].push_back(link.pid);

    std::vector<std::int32_t> found;
    std::unordered_set<std::int32_t> seen;
    std::vector<std::int32_t> generation;
    for (auto root : roots) {
        if (root > 0 && ProcessInspector::facts(root) && seen.insert(root).second) {
            found.push_back(root);
            generation.push_back(root);
        }
    }
    // Each id is visited once: parent links read while processes come and go (an id
    // reused further down the tree) must not make the walk loop.
    while (!generation.empty()) {
        std::vector<std::int32_t> next;
        for (auto id : generation) {
            const auto children = childrenOf.find(id);
            if (children == childrenOf.end()) continue;
            for (auto child : children->second) {
                if (seen.insert(child).second) {
                    found.push_back(child);
                    next.push_back(child);
                }
            }
        }
        generation = std::move(next);
    }
    return found;
}

std::vector<ProcessFacts> ProcessTermination::stillAlive(const std::vector<ProcessFacts>& targets) {
    std::vector<ProcessFacts> alive;
    for (const auto& target : targets) {
        if (target.pid > 0 && ProcessInspector::isSameLiveProcess(target.pid, target.startTime)) {
            alive.push_back(target);
        }
    }
    return alive;
}

void ProcessTermination::send(int signal, const std::vector<ProcessFacts>& targets,
                              const std::set<std::int32_t>& groups, const Pidfds& pidfds) {
    // Identities are re-checked right before signalling: between two passes a target
    // may have exited and its id been given to an unrelated process.
    const auto alive = stillAlive(targets);
    const std::int32_t ownGroup = ::getpgrp();
    const std::int32_t self = ::getpid();
    for (auto group : groups) {
        if (group <= 1 || group == ownGroup) continue;
        // A group id stays taken while any member lives, so a live target in it
        // proves the group is still the one collected, not a newcomer's.
        const bool held = std::any_of(alive.begin(), alive.end(),
                                      [group](const ProcessFacts& t) { return t.pgid == group; });
        if (held) ::kill(-group, signal);
    }
    // Failures (gone meanwhile, not permitted) are left to the next liveness check.
    for (const auto& target : alive) {
        if (target.pid <= 0 || target.pid == self) continue;
        const auto found = pidfds.find(target.pid);
        if (found == pidfds.end()) {
            ::kill(target.pid, signal);
            continue;
        }
#if defined(SYS_pidfd_send_signal)
        // Through the pidfd the signal reaches the collected process or nobody,
        // even if it ended just now and its id was given to another.
        ::syscall(SYS_pidfd_send_signal, found->second.get(), signal, nullptr, 0);
#endif
    }
}

}  // namespace halcyra

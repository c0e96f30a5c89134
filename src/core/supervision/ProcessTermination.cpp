#include "core/supervision/ProcessTermination.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <unordered_set>

#include "core/supervision/ProcessFacts.h"

namespace halcyra {
namespace {

// Checks after SIGKILL: the kernel needs a moment to tear a process down; a
// process still there after this many checks is left to the caller's report.
constexpr int killChecks = 20;
constexpr auto asyncPause = std::chrono::milliseconds(100);
constexpr auto blockingPause = std::chrono::milliseconds(50);
// A grace longer than a day is a mistake, not a wish; capping it keeps deadline
// arithmetic clear of overflow.
constexpr int maxGraceSeconds = 24 * 60 * 60;

asio::awaitable<void> pause(asio::steady_timer& timer) {
    // The timer is never cancelled; an error could only come from the context being
    // shut down, and then checking once more a little early does no harm.
    std::error_code ignored;
    timer.expires_after(asyncPause);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<void> ProcessTermination::run(std::vector<std::int32_t> roots, Duration grace) {
    const auto [targets, groups] = collect(roots);
    if (targets.empty()) co_return;

    asio::steady_timer timer(co_await asio::this_coro::executor);
    send(SIGTERM, targets, groups);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::min<Duration>(grace, std::chrono::seconds(maxGraceSeconds));
    auto alive = stillAlive(targets);
    while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
        co_await pause(timer);
        alive = stillAlive(alive);
    }
    if (alive.empty()) co_return;

    send(SIGKILL, alive, groups);
    for (int check = 0; check < killChecks; ++check) {
        alive = stillAlive(alive);
        if (alive.empty()) co_return;
        co_await pause(timer);
    }
}

void ProcessTermination::terminateNow(const std::vector<std::int32_t>& roots, double graceSeconds) {
    const auto [targets, groups] = collect(roots);
    if (targets.empty()) return;

    send(SIGTERM, targets, groups);
    // On the wall clock: a clock step during these few seconds only lengthens or
    // shortens the grace, and the SIGKILL pass bounds what follows. A negative or
    // NaN grace means none.
    const double seconds = graceSeconds > 0 ? std::min<double>(graceSeconds, maxGraceSeconds) : 0.0;
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::duration<double>(seconds));
    auto alive = stillAlive(targets);
    while (!alive.empty() && std::chrono::system_clock::now() < deadline) {
        std::this_thread::sleep_for(blockingPause);
        alive = stillAlive(alive);
    }
    if (alive.empty()) return;

    send(SIGKILL, alive, groups);
    for (int check = 0; check < killChecks; ++check) {
        alive = stillAlive(alive);
        if (alive.empty()) return;
        std::this_thread::sleep_for(blockingPause);
    }
}

ProcessTermination::Collected ProcessTermination::collect(const std::vector<std::int32_t>& roots) {
    std::vector<ProcessFacts> rootFacts;
    for (auto root : roots) {
        if (auto facts = ProcessInspector::facts(root)) rootFacts.push_back(std::move(*facts));
    }
    Collected collected;
    collected.groups = signallableGroups(rootFacts, ::getpgrp());

    auto ids = descendants(roots);
    // A process that left the tree but stayed in the group (a double-forked
    // helper, say) is found only through the group.
    for (auto group : collected.groups) {
        const auto members = ProcessInspector::groupMembers(group);
        ids.insert(ids.end(), members.begin(), members.end());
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
            for (auto child : ProcessInspector::children(id)) {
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
                              const std::set<std::int32_t>& groups) {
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
        if (target.pid > 0 && target.pid != self) ::kill(target.pid, signal);
    }
}

}  // namespace halcyra

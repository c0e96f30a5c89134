#include "core/supervision/ChildRegistry.h"

#include <asio/use_awaitable.hpp>
#include <cstdlib>

#include "core/supervision/ExitGate.h"
#include "core/supervision/ProcessFacts.h"

namespace halcyra {

ChildRegistry& ChildRegistry::shared() {
    static auto* registry = new ChildRegistry();
    return *registry;
}

void ChildRegistry::add(std::int32_t pid) {
    // A failed spawn reports -1; there is no process to remember.
    if (pid <= 0) return;
    const auto facts = ProcessInspector::facts(pid);
    const std::uint64_t startTime = facts ? facts->startTime : 0;
    std::lock_guard lock(mutex_);
    children_[pid] = startTime;
}

void ChildRegistry::remove(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    children_.erase(pid);
}

std::vector<std::int32_t> ChildRegistry::pids() const {
    std::vector<std::int32_t> ids;
    std::lock_guard lock(mutex_);
    ids.reserve(children_.size());
    for (const auto& [pid, startTime] : children_) ids.push_back(pid);
    return ids;
}

void ChildRegistry::addForTesting(std::int32_t pid, std::uint64_t startTime) {
    std::lock_guard lock(mutex_);
    children_[pid] = startTime;
}

ChildRegistry::Children ChildRegistry::takeAll() {
    Children taken;
    std::lock_guard lock(mutex_);
    taken.swap(children_);
    return taken;
}

std::vector<std::int32_t> ChildRegistry::liveRoots(const Children& children) {
    std::vector<std::int32_t> roots;
    for (const auto& [pid, startTime] : children) {
        // Without a recorded start time the id cannot be told apart from a later
        // process that was given the same id, so it is left alone.
        if (pid > 0 && startTime != 0 && ProcessInspector::isSameLiveProcess(pid, startTime)) {
            roots.push_back(pid);
        }
    }
    return roots;
}

asio::awaitable<std::vector<std::int32_t>> ChildRegistry::terminateSnapshot(Children snapshot,
                                                                            Duration grace) {
    const auto roots = liveRoots(snapshot);
    if (roots.empty()) co_return std::vector<std::int32_t>{};
    co_await ProcessTermination::terminate(roots, grace, asio::use_awaitable);
    // The map is ordered by id, so the survivors come out ascending.
    co_return liveRoots(snapshot);
}

void ChildRegistry::terminateAllNow(double graceSeconds) {
    const auto roots = liveRoots(takeAll());
    if (roots.empty()) return;
    ProcessTermination::terminateNow(roots, graceSeconds);
}

void ChildRegistry::atExitHandler() noexcept {
    // Claimed whatever the outcome: from here on the process is ending, and an exit
    // offered through the gate now would only race with this one.
    (void)ExitGate::shared().claim();
    try {
        shared().terminateAllNow(1.5);
        // An exit nobody announced (a library's exit() when the display goes) still
        // does the work the process owes; after any other exit there is none left.
        ExitGate::shared().runBeforeExit();
    } catch (...) {
        // Only allocation can fail here; the process is ending either way, and an
        // exception escaping an atexit handler would abort it instead.
    }
}

void ChildRegistry::installAtExitHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(&ChildRegistry::atExitHandler);
        std::at_quick_exit(&ChildRegistry::atExitHandler);
    });
}

}  // namespace halcyra

#pragma once

#include <signal.h>

#include <cstdint>
#include <vector>

#include "core/supervision/ProcessFacts.h"

namespace halcyra::test {

// Every live process of the tree under `root` (the root first), read directly
// from /proc so that tests do not check termination with the code under test.
inline std::vector<ProcessFacts> treeFacts(std::int32_t root) {
    std::vector<ProcessFacts> tree;
    std::vector<std::int32_t> pending{root};
    while (!pending.empty()) {
        const auto pid = pending.back();
        pending.pop_back();
        if (auto facts = ProcessInspector::facts(pid); facts && !facts->isZombie) {
            tree.push_back(*facts);
            for (auto child : ProcessInspector::children(pid)) pending.push_back(child);
        }
    }
    return tree;
}

// Remembers processes a test started indirectly (grandchildren, orphans that left
// the tree) and SIGKILLs those still the same live process when the test ends,
// also when it fails half-way. The identity check keeps it from ever signalling a
// process that merely inherited a recorded id. Direct children are reaped by
// ProcessGuard; the rest are reaped by whoever adopted them.
class ProcessTreeGuard {
public:
    ProcessTreeGuard() = default;
    ProcessTreeGuard(const ProcessTreeGuard&) = delete;
    ProcessTreeGuard& operator=(const ProcessTreeGuard&) = delete;
    ~ProcessTreeGuard() {
        for (const auto& facts : recorded_) {
            if (ProcessInspector::isSameLiveProcess(facts.pid, facts.startTime)) {
                ::kill(facts.pid, SIGKILL);
            }
        }
    }

    void record(const std::vector<ProcessFacts>& processes) {
        recorded_.insert(recorded_.end(), processes.begin(), processes.end());
    }

private:
    std::vector<ProcessFacts> recorded_;
};

}  // namespace halcyra::test

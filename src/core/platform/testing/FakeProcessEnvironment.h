/*
 * Answers environment lookups from a private map, with one mutex guarding each access. Removing a
 * variable changes that map alone, so later lookups and snapshots on the same object see it gone.
 */
#pragma once

#include <mutex>

#include "core/platform/ProcessEnvironment.h"

namespace halcyra::testing {

// A process environment held in a map, so tests never change their own.
class FakeProcessEnvironment final : public ProcessEnvironment {
public:
    explicit FakeProcessEnvironment(EnvironmentMap initial = {}) : variables_(std::move(initial)) {}

    EnvironmentMap snapshot() const override {
        std::lock_guard lock(mutex_);
        return variables_;
    }
    std::optional<std::string> get(const std::string& name) const override {
        std::lock_guard lock(mutex_);
        auto it = variables_.find(name);
        if (it == variables_.end()) return std::nullopt;
        return it->second;
    }
    // Erasing a name that is not in the map does nothing.
    void unset(const std::string& name) override {
        std::lock_guard lock(mutex_);
        variables_.erase(name);
    }

private:
    mutable std::mutex mutex_;
    EnvironmentMap variables_;
};

}  // namespace halcyra::testing

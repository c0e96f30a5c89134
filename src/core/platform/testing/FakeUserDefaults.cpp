/*
 * Keeps stored values and registered defaults in two maps under one mutex. Lookups try the stored
 * map first, and the write counter follows changes to that map alone.
 */
#include "core/platform/testing/FakeUserDefaults.h"

namespace halcyra::testing {

std::optional<nlohmann::json> FakeUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = persisted_.find(key); it != persisted_.end()) return it->second;
    if (auto it = registered_.find(key); it != registered_.end()) return it->second;
    return std::nullopt;
}

bool FakeUserDefaults::set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    persisted_[key] = std::move(value);
    // Counts each call, even when the value equals the one already stored.
    ++writes_;
    return true;
}

bool FakeUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Removing an absent key is no write, yet still succeeds. A registered default for the key
    // shows through again afterwards.
    if (persisted_.erase(key) > 0) ++writes_;
    return true;
}

void FakeUserDefaults::registerDefaults(const nlohmann::json& defaults) {
    std::lock_guard lock(mutex_);
    if (!defaults.is_object()) return;
    // Merges into earlier defaults: a repeated key is replaced, others stay.
    for (const auto& [key, value] : defaults.items()) registered_[key] = value;
}

bool FakeUserDefaults::hasPersisted(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return persisted_.count(key) > 0;
}

int FakeUserDefaults::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace halcyra::testing

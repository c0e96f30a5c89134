#pragma once

#include <map>
#include <mutex>

#include "core/platform/UserDefaults.h"

namespace halcyra::testing {

// In-memory user defaults that count persisting writes, for tests that need to
// show that something was (or was not) stored.
class FakeUserDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> value(const std::string& key) const override;
    bool set(const std::string& key, nlohmann::json value) override;
    bool remove(const std::string& key) override;
    void registerDefaults(const nlohmann::json& defaults) override;

    bool hasPersisted(const std::string& key) const;
    int writeCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> persisted_;
    std::map<std::string, nlohmann::json> registered_;
    int writes_ = 0;
};

}  // namespace halcyra::testing

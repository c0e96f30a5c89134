#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halcyra {

// The user's preferences: typed values under verbatim keys, persisted between
// launches, with a registration domain of fallbacks that is never persisted.
// Lookups read the persisted value first, then the registered one.
//
// Thread affinity: any thread; implementations serialise their own state.
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    // The stored value, else the registered one, else none.
    virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    // Stores the value persistently. False when it could not be persisted (it is
    // still used for the rest of this run).
    virtual bool set(const std::string& key, nlohmann::json value) = 0;
    // Removes the persisted value; a registered value shows through again.
    virtual bool remove(const std::string& key) = 0;
    // Merges the given object's members into the registration domain.
    virtual void registerDefaults(const nlohmann::json& defaults) = 0;

    // A Boolean reading of the value: true, a non-zero number, or the texts
    // "YES", "true" or "1" (any case) read as true; anything else, or nothing, as false.
    bool boolValue(const std::string& key) const;
    // A number, or none when the value is missing or not a number.
    std::optional<double> doubleValue(const std::string& key) const;
    // A text, or none when the value is missing or not a text.
    std::optional<std::string> stringValue(const std::string& key) const;
};

// The process's persistent store (see JsonUserDefaults), created on first use.
UserDefaults& standardUserDefaults();

}  // namespace halcyra

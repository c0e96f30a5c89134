#pragma once

#include <map>
#include <optional>
#include <string>

namespace halcyra {

using EnvironmentMap = std::map<std::string, std::string>;

// The running process's own environment variables.
// Thread affinity: reads from any thread; `unset` only during start-up, on the
// main thread, before any child or tool is started (the C library's environment
// is not safe to change while other threads read it).
class ProcessEnvironment {
public:
    virtual ~ProcessEnvironment() = default;
    virtual EnvironmentMap snapshot() const = 0;
    virtual std::optional<std::string> get(const std::string& name) const = 0;
    virtual void unset(const std::string& name) = 0;
};

// The real process environment.
ProcessEnvironment& processEnvironment();

}  // namespace halcyra

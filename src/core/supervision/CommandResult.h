#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/Utf8.h"

namespace halcyra {

// The outcome of running one system tool to completion (CommandRunner).
struct CommandResult {
    // The exit status; for a tool ended by a signal, the signal's number; -1 when
    // the tool could not be started.
    std::int32_t status = -1;
    // Everything the tool wrote, byte for byte (empty when it was not started).
    std::string standardOutput;
    std::string standardError;
    // The time limit was reached before the tool finished.
    bool timedOut = false;
    // The system's sentence for why the tool could not be started.
    std::optional<std::string> launchError;

    bool succeeded() const { return status == 0 && !timedOut && !launchError; }
    // The output as UTF-8, each ill-formed sequence replaced by U+FFFD.
    std::string stdoutText() const { return repairUtf8(standardOutput); }
    std::string stderrText() const { return repairUtf8(standardError); }

    friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

}  // namespace halcyra

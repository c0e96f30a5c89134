#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halcyra {

// Starts the bundle at `bundle` ("…/Halcyra.app") once the process `waitFor` has
// ended: a small /bin/sh script polls for that process and then executes the bundle's
// Contents/MacOS/Halcyra in its place. The script runs detached, in a session of its
// own, so that it outlives this process and nothing sent to this process's group
// reaches it; with every signal at its default disposition, an empty signal mask and
// standard input from /dev/null, so it inherits none of the settings this process
// made for itself. 0 for `waitFor` means this process.
//
// None once the script is started, else the system's reason as a clause (no final
// period). Whether the copy itself starts is only known to the script.
// Thread affinity: any thread.
std::optional<std::string> relaunchWhenGone(const std::filesystem::path& bundle, pid_t waitFor = 0);

}  // namespace halcyra

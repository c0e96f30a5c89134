#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/UniqueFd.h"
#include "core/platform/ProcessEnvironment.h"

namespace halcyra {

// What to start. The executable is started by its path, never looked up on PATH;
// it also becomes argv[0].
struct SpawnOptions {
    std::filesystem::path executable;
    // argv[1...], passed verbatim.
    std::vector<std::string> arguments;
    // The child's whole environment; none inherits this process's environment.
    std::optional<EnvironmentMap> environment;
    // The child's working folder; none inherits this process's.
    std::optional<std::filesystem::path> currentDirectory;
    // The child leads a new process group of its own (its group id is its pid).
    bool ownProcessGroup = false;
};

// A started child. The caller owns it and must reap it with waitpid; until then
// its id cannot be reused, so signalling it by id is safe.
struct SpawnedProcess {
    pid_t pid = -1;
    // Read ends of the child's standard output and standard error. Blocking,
    // close-on-exec (as is every descriptor kept here, so that children started
    // concurrently by other threads never hold our pipes open).
    UniqueFd standardOutput;
    UniqueFd standardError;
    // Readable once the child has exited (it does not reap). Invalid when the
    // kernel refuses pidfd_open; callers then fall back to waitid.
    UniqueFd pidfd;
};

// Either a started child or the reason it could not be started.
struct SpawnResult {
    std::optional<SpawnedProcess> process;
    // The errno value when `process` is none.
    int error = 0;
    // The system's sentence for `error` ("No such file or directory").
    std::string errorMessage;
};

// Starts a child with posix_spawn: standard input from /dev/null, standard output
// and standard error each to a new pipe, no other descriptor (whether or not it
// is close-on-exec here), every signal at its default disposition
// and an empty signal mask (the shell ignores or blocks some signals itself, and
// its children must not inherit that). Failures to exec (ENOENT, EACCES, ENOEXEC)
// are reported synchronously by the C library, as are a missing working folder
// and pipe or descriptor exhaustion; nothing throws except std::bad_alloc.
// Thread affinity: any thread.
SpawnResult spawnProcess(const SpawnOptions& options);

// The system's sentence for an errno value; any thread.
std::string systemErrorSentence(int error);

}  // namespace halcyra

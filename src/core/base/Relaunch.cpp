/*
 * Builds the argument list and launch settings for a small shell script, spawns it and returns
 * without waiting for it. The polling is left to the script because this process may be the very
 * one whose end is awaited.
 */
#include "core/base/Relaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <system_error>
#include <vector>

extern char** environ;

namespace halcyra {
namespace {

// Polls until the old process is gone, then starts the new copy in its place.
constexpr char kRelaunchScript[] =
    "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; "
    "exec \"$2/Contents/MacOS/Halcyra\"";

}  // namespace

std::optional<std::string> relaunchWhenGone(const std::filesystem::path& bundle, pid_t waitFor) {
    const std::string pid = std::to_string(waitFor != 0 ? waitFor : ::getpid());
    const std::string path = bundle.string();
    // After the script text, "sh" becomes $0, the process id $1 and the bundle path $2. Passing
    // the path as an argument keeps spaces and quotes in it from being read as shell code.
    std::vector<std::string> arguments{"/bin/sh", "-c", kRelaunchScript, "sh", pid, path};
    std::vector<char*> argv;
    // These pointers lead into the strings of `arguments`, which must stay unchanged until the
    // spawn returns.
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Standard input is this process's to keep; the copy reads nothing from it.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, "/bin/sh", &files, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number; errno is not the place to look.
    if (failed != 0) return std::generic_category().message(failed);
    return std::nullopt;
}

}  // namespace halcyra

/*
 * Gives tests real child processes and bounded waits for them. A child comes from posix_spawnp or
 * from a plain fork, and its end is collected with waitpid, which yields a child's status only
 * once. The guard's destructor therefore asks the kernel about each recorded id before it signals
 * it.
 */
#include "support/Processes.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;  // NOLINT: POSIX

namespace halcyra::test {

pid_t startProcess(const std::vector<std::string>& argv, bool ownGroup) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child would otherwise inherit the calling thread's blocked signals, and a blocked
    // SIGTERM would stay pending in it.
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means the child's own id, so a signal to -pid reaches the group.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

pid_t startShell(const std::string& script, bool ownGroup) {
    return startProcess({"/bin/sh", "-c", script}, ownGroup);
}

// The status is the raw wait status: exit(3) gives 768 on Linux, and WEXITSTATUS turns it back
// into 3. After a timeout the child is still unreaped.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t result = ::waitpid(pid, &status, WNOHANG);
        if (result == pid) return status;
        if (result < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a zero limit tries it once.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int runInChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const pid_t child = ::fork();
    if (child == 0) {
        // A body that throws ends with 255, just like one that returns 255.
        int result = 255;
        try {
            result = body();
        } catch (...) {
        }
        // No exit handlers or destructors: they belong to the test process.
        ::_exit(result);
    }
    if (child < 0) return -1;
    const int status = reap(child, limit);
    if (status == -1) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    // Death by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProcessGuard::~ProcessGuard() {
    for (pid_t pid : pids_) {
        if (pid <= 0) continue;
        // Only our own unreaped children: their ids cannot have been reused.
        int status = 0;
        // Zero means still running; an id already reaped gives -1 and gets no signal.
        if (::waitpid(pid, &status, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
}

pid_t ProcessGuard::add(pid_t pid) {
    // Never record 0 or a negative id: waitpid and kill read those as "any child"
    // and "every process".
    if (pid > 0) pids_.push_back(pid);
    return pid;
}

}  // namespace halcyra::test

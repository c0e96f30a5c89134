#include "core/supervision/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;  // NOLINT: POSIX

namespace halcyra {

namespace {

// The C library's spawn attribute and file-action objects, destroyed on every path.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A close-on-exec pipe whose write end is not 0, 1 or 2: the child's file actions
// put the write ends on 1 and 2 and /dev/null on 0, and a write end already
// sitting on one of those numbers (this process started with a closed standard
// descriptor) would be overwritten before it is duplicated.
int makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    if (pipe.write.get() <= STDERR_FILENO) {
        const int moved = ::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return errno;
        pipe.write.reset(moved);
    }
    return 0;
}

UniqueFd openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    // Race-free: the child is ours and unreaped, so the id still names it.
    // The descriptor is close-on-exec by the kernel's definition.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return UniqueFd();
#endif
}

SpawnResult failure(int error) {
    SpawnResult result;
    result.error = error;
    result.errorMessage = systemErrorSentence(error);
    return result;
}

}  // namespace

std::string systemErrorSentence(int error) {
    char buffer[256];
    // The GNU strerror_r: thread-safe, may return a static string instead of the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

SpawnResult spawnProcess(const SpawnOptions& options) {
    const std::string executable = options.executable.string();
    std::vector<std::string> argvStorage;
    argvStorage.reserve(options.arguments.size() + 1);
    argvStorage.push_back(executable);
    argvStorage.insert(argvStorage.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    argv.reserve(argvStorage.size() + 1);
    for (auto& argument : argvStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStorage;
    std::vector<char*> envp;
    if (options.environment) {
        envStorage.reserve(options.environment->size());
        for (const auto& [name, value] : *options.environment) {
            envStorage.push_back(name + "=" + value);
        }
        envp.reserve(envStorage.size() + 1);
        for (auto& entry : envStorage) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    const std::string directory =
        options.currentDirectory ? options.currentDirectory->string() : std::string();

    Pipe out;
    Pipe err;
    if (int error = makePipe(out)) return failure(error);
    if (int error = makePipe(err)) return failure(error);

    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok()) return failure(ENOMEM);

    int error = 0;
    if (options.currentDirectory) {
        error = ::posix_spawn_file_actions_addchdir_np(actions.get(), directory.c_str());
    }
    // dup2 clears close-on-exec on the new descriptor only; the pipes' original
    // numbers close at exec.
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), 1);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), 2);
    if (error == 0) {
        error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null",
                                                   O_RDONLY, 0);
    }
    // Descriptors this process inherited or that a library opened without
    // close-on-exec must not reach the child either: a tool holding some other
    // pipe open would keep its reader waiting for an end of file.
    if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

    // The shell ignores or blocks SIGTERM and SIGINT to handle them on a thread of
    // its own; a child must start with every disposition at its default and
    // nothing blocked, or it could not be stopped the ordinary way.
    sigset_t defaults;
    ::sigfillset(&defaults);
    ::sigdelset(&defaults, SIGKILL);
    ::sigdelset(&defaults, SIGSTOP);
    sigset_t noneBlocked;
    ::sigemptyset(&noneBlocked);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    if (error == 0) error = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    if (error == 0) error = ::posix_spawnattr_setsigmask(attributes.get(), &noneBlocked);
    if (error == 0 && options.ownProcessGroup) {
        error = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    if (error == 0) error = ::posix_spawnattr_setflags(attributes.get(), flags);
    if (error != 0) return failure(error);

    pid_t pid = -1;
    // glibc starts the child with CLONE_VFORK and reports a failed exec (or file
    // action) as the return value, having reaped the failed child itself.
    error = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                          options.environment ? envp.data() : environ);
    if (error != 0) return failure(error);

    SpawnResult result;
    result.process.emplace();
    result.process->pid = pid;
    result.process->standardOutput = std::move(out.read);
    result.process->standardError = std::move(err.read);
    result.process->pidfd = openPidfd(pid);
    // The write ends close here (end of scope), so that end of file on the read
    // ends means every holder in the child's tree has closed them.
    return result;
}

}  // namespace halcyra

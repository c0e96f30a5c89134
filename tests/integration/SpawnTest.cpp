/*
 * Starts real `sleep 30` children through spawnProcess and reads back from the kernel what each
 * one was given: its descriptors and signal masks from /proc, its process group through
 * ProcessInspector. startSleeper hands each pid to the test's ProcessGuard, so a guard is declared
 * before its child is started. The failure test starts no child that lives; it counts this
 * process's own descriptors before and after the failed calls.
 */
#include "core/supervision/Spawn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/supervision/ProcessFacts.h"
#include "support/Processes.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// ASSERT_* cannot be used in a function that returns a value, so a failed spawn is only recorded
// here and an empty SpawnedProcess comes back. Hence the ASSERT_GT on the pid in the tests before
// they signal or inspect it.
SpawnedProcess startSleeper(test::ProcessGuard& guard, bool ownProcessGroup = false) {
    SpawnOptions options;
    options.executable = "/bin/sleep";
    options.arguments = {"30"};
    options.ownProcessGroup = ownProcessGroup;
    SpawnResult result = spawnProcess(options);
    EXPECT_TRUE(result.process.has_value()) << result.errorMessage;
    if (!result.process) return {};
    guard.add(result.process->pid);
    return std::move(*result.process);
}

// The error_code overload turns a folder that cannot be opened, such as that of a process already
// gone, into an empty set instead of an exception, so a caller can simply compare and try again.
std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Returns the text after the colon with its leading tab, or an empty string when the process or
// the key is missing. The colon is part of the match, so a key that merely begins another key does
// not match it.
std::string statusLine(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

bool isCloseOnExec(const UniqueFd& fd) {
    return (::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(Spawn, ChildGetsNullInputTwoPipesAndNoOtherDescriptor) {
    test::ProcessGuard guard;
    // The first child's read ends and pidfd are open while the second starts, as
    // is a descriptor without close-on-exec (a library's, or one this program
    // inherited): none of them may reach it.
    const SpawnedProcess first = startSleeper(guard);
    const UniqueFd careless(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(careless);
    const SpawnedProcess second = startSleeper(guard);
    ASSERT_GT(second.pid, 0);

    for (const auto* child : {&first, &second}) {
        EXPECT_TRUE(isCloseOnExec(child->standardOutput));
        EXPECT_TRUE(isCloseOnExec(child->standardError));
        // The pidfd is optional: where the kernel refuses one, the two pipes are still checked.
        if (child->pidfd) {
            EXPECT_TRUE(isCloseOnExec(child->pidfd));
        }
    }
    // `sleep` may briefly hold a locale file while it starts; a leaked descriptor
    // would stay.
    EXPECT_TRUE(test::eventually([&] {
        return descriptorsOf(second.pid) == std::set<std::string>{"0", "1", "2"};
    })) << ::testing::PrintToString(descriptorsOf(second.pid));
    const fs::path fds = "/proc/" + std::to_string(second.pid) + "/fd";
    EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
    EXPECT_THAT(fs::read_symlink(fds / "1").string(), ::testing::StartsWith("pipe:"));
    EXPECT_THAT(fs::read_symlink(fds / "2").string(), ::testing::StartsWith("pipe:"));
    // The link text of a pipe carries its inode number, so two different texts mean that output
    // and error each have a pipe of their own.
    EXPECT_NE(fs::read_symlink(fds / "1"), fs::read_symlink(fds / "2"));
}

TEST(Spawn, OwnProcessGroupOnRequest) {
    // The guard lives inside the loop, so each round has its own. Without the option the child
    // stays in the group of this test; with it, the child leads a new group whose id is its own
    // pid.
    for (bool own : {false, true}) {
        SCOPED_TRACE(own);
        test::ProcessGuard guard;
        const SpawnedProcess child = startSleeper(guard, own);
        ASSERT_GT(child.pid, 0);
        const auto facts = ProcessInspector::facts(child.pid);
        ASSERT_TRUE(facts.has_value());
        EXPECT_EQ(facts->pgid, own ? child.pid : ::getpgrp());
    }
}

// Ignores SIGTERM and SIGHUP in this process and blocks SIGINT and SIGUSR1 in this
// thread for its lifetime, as the shell does with the signals it handles itself.
class ShellLikeSignalState {
public:
    ShellLikeSignalState() {
        struct sigaction ignore {};
        // An ignored signal stays ignored across exec, while a handler is reset to the default.
        // SIG_IGN is therefore the disposition a child could really inherit.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTERM, &ignore, &oldTerm_);
        ::sigaction(SIGHUP, &ignore, &oldHup_);
        sigset_t block;
        ::sigemptyset(&block);
        ::sigaddset(&block, SIGINT);
        ::sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    }
    // SIG_SETMASK puts the whole saved mask back, so a signal that was blocked before the
    // constructor ran stays blocked. The mask belongs to a thread, so the object must end on the
    // thread that made it.
    ~ShellLikeSignalState() {
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        ::sigaction(SIGHUP, &oldHup_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
    }
    ShellLikeSignalState(const ShellLikeSignalState&) = delete;
    ShellLikeSignalState& operator=(const ShellLikeSignalState&) = delete;

private:
    struct sigaction oldTerm_ {};
    struct sigaction oldHup_ {};
    sigset_t oldMask_{};
};

TEST(Spawn, ChildStartsWithDefaultDispositionsAndNothingBlocked) {
    test::ProcessGuard guard;
    pid_t pid = -1;
    {
        // The state covers only the spawn, the moment at which a child inherits it; the checks
        // below run with the test's own signals restored.
        ShellLikeSignalState shell;
        pid = startSleeper(guard).pid;
    }
    ASSERT_GT(pid, 0);
    auto mask = [&](const std::string& key) {
        // The kernel prints a mask in hexadecimal with bit n-1 standing for signal n, so an
        // inherited block of SIGINT (2) would read as 0x2. stoull skips the leading tab and throws
        // on empty text.
        return std::stoull(statusLine(pid, key), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u);
    // The C library's spawn leaves its two reserved signals (32 and 33, which no
    // attribute can name) ignored; the program it runs installs them as it needs.
    const unsigned long long reserved = (1ull << (32 - 1)) | (1ull << (33 - 1));
    EXPECT_EQ(mask("SigIgn") & ~reserved, 0u);
}

TEST(Spawn, PidfdBecomesReadableWhenTheChildExitsWithoutReapingIt) {
    test::ProcessGuard guard;
    const SpawnedProcess child = startSleeper(guard);
    ASSERT_GT(child.pid, 0);
    if (!child.pidfd) GTEST_SKIP() << "the kernel refuses pidfd_open here";

    pollfd entry{child.pidfd.get(), POLLIN, 0};
    // A timeout of zero only looks: the descriptor must not be readable while the child lives.
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
    ::kill(child.pid, SIGKILL);
    EXPECT_EQ(::poll(&entry, 1, 10'000), 1);
    // Still ours to reap.
    int status = 0;
    // waitpid can return this pid only if nobody has collected the child yet, which shows that
    // neither the pidfd nor the poll reaped it.
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Spawn, FailureGivesTheErrorAndLeavesNoDescriptorBehind) {
    // The iterator holds a descriptor of its own while it counts. Both counts include it, so it
    // cancels out in the comparison.
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    SpawnOptions options;
    options.executable = "/nonexistent/halcyra-tool";
    const auto before = openDescriptors();
    for (int i = 0; i < 3; ++i) {
        const SpawnResult result = spawnProcess(options);
        EXPECT_FALSE(result.process.has_value());
        EXPECT_EQ(result.error, ENOENT);
        EXPECT_EQ(result.errorMessage, "No such file or directory");
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace halcyra

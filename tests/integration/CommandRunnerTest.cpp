#include "core/supervision/CommandRunner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/supervision/ProcessFacts.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Long enough that no tool here reaches it unless the runner is broken.
constexpr auto kNoLimit = 60s;

CommandResult runShell(const std::string& script, CommandRunner::Duration limit = kNoLimit) {
    return CommandRunner::runBlocking("/bin/sh", {"-c", script}, std::nullopt, std::nullopt, limit);
}

// Gone, or only waiting for whoever adopted it to reap it.
bool isGone(pid_t pid) {
    const auto facts = ProcessInspector::facts(pid);
    return !facts || facts->isZombie;
}

// A process a tool left behind and printed the id of. Killed on the way out in
// case the runner failed to, after checking the id still names that program.
class LeftBehind {
public:
    LeftBehind(const std::string& printedId, std::string name) : name_(std::move(name)) {
        pid_ = std::atoi(printedId.c_str());
    }
    ~LeftBehind() {
        const auto facts = ProcessInspector::facts(pid_);
        if (pid_ > 0 && facts && !facts->isZombie && facts->name == name_) ::kill(pid_, SIGKILL);
    }
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    std::string name_;
};

TEST(CommandRunner, MegabytesOnBothStreamsArriveCompleteWithoutDeadlock) {
    // Standard error fills first, while nothing is written to standard output:
    // a runner reading the streams one after the other would block forever.
    const auto result = runShell(
        "head -c 5000000 /dev/zero | tr '\\0' e >&2; head -c 6000000 /dev/zero | tr '\\0' o");
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.timedOut);
    ASSERT_EQ(result.standardError.size(), 5'000'000u);
    ASSERT_EQ(result.standardOutput.size(), 6'000'000u);
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), 'e'), 5'000'000);
    EXPECT_EQ(std::count(result.standardOutput.begin(), result.standardOutput.end(), 'o'),
              6'000'000);
}

TEST(CommandRunner, ExitStatusOrTerminatingSignal) {
    const struct {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", SIGTERM},
        {"kill -KILL $$", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const auto result = runShell(c.script);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.succeeded(), c.status == 0);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.launchError, std::nullopt);
    }
}

TEST(CommandRunner, ToolThatCannotStartFailsAtOnceWithTheSystemsSentence) {
    test::TempDir temp;
    test::writeFile(temp / "not-executable", "#!/bin/sh\necho hi\n");
    fs::permissions(temp / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    test::writeFile(temp / "not-a-program", "this is text, not a program\n");
    fs::permissions(temp / "not-a-program", fs::perms::owner_all);

    const struct {
        const char* name;
        fs::path executable;
        std::optional<fs::path> directory;
        const char* sentence;
    } cases[] = {
        {"missing", temp / "missing", std::nullopt, "No such file or directory"},
        {"no execute permission", temp / "not-executable", std::nullopt, "Permission denied"},
        {"a folder", temp.path(), std::nullopt, "Permission denied"},
        // Started by path only: no fallback to running it with the shell.
        {"no executable format", temp / "not-a-program", std::nullopt, "Exec format error"},
        {"missing working folder", "/bin/true", temp / "missing", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        const auto result =
            CommandRunner::runBlocking(c.executable, {}, std::nullopt, c.directory, kNoLimit);
        EXPECT_LT(Clock::now() - started, kNoLimit / 2) << "waited for the time limit";
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.launchError, c.sentence);
        EXPECT_FALSE(result.succeeded());
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, "");
    }
}

TEST(CommandRunner, ArgumentsArePassedVerbatimAfterTheExecutablesPath) {
    auto result = CommandRunner::runBlocking("/usr/bin/printf", {"%s|", "a b", "", "c'd", "$HOME"},
                                             std::nullopt, std::nullopt, kNoLimit);
    EXPECT_EQ(result.standardOutput, "a b||c'd|$HOME|");

    result = CommandRunner::runBlocking("/bin/cat", {"/proc/self/cmdline"}, std::nullopt,
                                        std::nullopt, kNoLimit);
    EXPECT_EQ(result.standardOutput, std::string("/bin/cat\0/proc/self/cmdline\0", 28));
}

TEST(CommandRunner, StandardInputIsTheNullDevice) {
    // `cat` reading an inherited terminal or pipe would wait for the time limit.
    auto result = CommandRunner::runBlocking("/bin/cat", {}, std::nullopt, std::nullopt, kNoLimit);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "");

    result = CommandRunner::runBlocking("/bin/readlink", {"/proc/self/fd/0"}, std::nullopt,
                                        std::nullopt, kNoLimit);
    EXPECT_EQ(result.standardOutput, "/dev/null\n");
}

TEST(CommandRunner, EnvironmentIsExactlyTheGivenOneOrElseInherited) {
    ::setenv("HALCYRA_RUNNER_PROBE", "inherited", 1);
    const struct {
        const char* name;
        std::optional<EnvironmentMap> environment;
        ::testing::Matcher<std::string> output;
    } cases[] = {
        {"inherited", std::nullopt, HasSubstr("HALCYRA_RUNNER_PROBE=inherited\n")},
        {"given", EnvironmentMap{{"HALCYRA_RUNNER_PROBE", "given"}, {"LANG", "C"}},
         "HALCYRA_RUNNER_PROBE=given\nLANG=C\n"},
        {"given and empty", EnvironmentMap{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            CommandRunner::runBlocking("/usr/bin/env", {}, c.environment, std::nullopt, kNoLimit);
        EXPECT_TRUE(result.succeeded());
        EXPECT_THAT(result.standardOutput, c.output);
    }
    ::unsetenv("HALCYRA_RUNNER_PROBE");
}

TEST(CommandRunner, WorkingFolderIsTheGivenOneOrElseInherited) {
    test::TempDir temp;
    const struct {
        const char* name;
        std::optional<fs::path> directory;
        fs::path expected;
    } cases[] = {
        {"inherited", std::nullopt, fs::current_path()},
        {"given", temp.path(), fs::canonical(temp.path())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result =
            CommandRunner::runBlocking("/bin/pwd", {}, std::nullopt, c.directory, kNoLimit);
        EXPECT_TRUE(result.succeeded());
        EXPECT_EQ(result.standardOutput, c.expected.string() + "\n");
    }
}

TEST(CommandRunner, OutputBytesAreKeptAndTheTextIsRepaired) {
    const auto result = runShell("printf 'a\\377b'; printf '\\342\\202' >&2");
    EXPECT_EQ(result.standardOutput,
              "a\xff"
              "b");
    EXPECT_EQ(result.stdoutText(), "a\uFFFDb");
    EXPECT_EQ(result.standardError, "\xe2\x82");
    EXPECT_EQ(result.stderrText(), "\uFFFD");
}

TEST(CommandRunner, RunWaitsForChildrenThatKeepThePipesOpen) {
    const auto result = runShell("(sleep 0.3; echo late) & echo early");
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "early\nlate\n");
}

TEST(CommandRunner, AtTheLimitTheToolAndItsDescendantsAreTerminated) {
    // A descendant that reports SIGTERM on standard error: it must get one at the
    // limit, not only the kill 2 s later. The tool execs its last command so that
    // its status is its own, not a shell's report of its child's end.
    const auto started = Clock::now();
    const auto result = runShell(
        "(trap 'echo descendant got TERM >&2; exit 0' TERM; sleep 30 & wait) &\n"
        "echo $!\n"
        "exec sleep 30",
        500ms);
    LeftBehind descendant(result.standardOutput, "sh");
    EXPECT_LT(Clock::now() - started, 25s) << "waited for the tool instead of the limit";
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_EQ(result.launchError, std::nullopt);
    EXPECT_THAT(result.standardError, HasSubstr("descendant got TERM"));
    ASSERT_GT(descendant.pid(), 0);
    EXPECT_TRUE(test::eventually([&] { return isGone(descendant.pid()); }));
}

TEST(CommandRunner, ToolIgnoringTerminationIsKilledWithItsDescendants) {
    // The ignored SIGTERM is inherited by the background sleep, so both need the kill.
    const auto started = Clock::now();
    const auto result = runShell("trap '' TERM; sleep 30 & echo $!; exec sleep 30", 500ms);
    LeftBehind descendant(result.standardOutput, "sleep");
    EXPECT_LT(Clock::now() - started, 25s) << "waited for the tool instead of the limit";
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.status, SIGKILL);
    ASSERT_GT(descendant.pid(), 0);
    EXPECT_TRUE(test::eventually([&] { return isGone(descendant.pid()); }));
}

TEST(CommandRunner, PipeHolderOutsideTheToolsTreeIsNotWaitedForAfterTheKill) {
    // The tool exits at once; its background sleep is adopted elsewhere and keeps
    // the pipes open, out of reach of the runner's signals.
    const auto started = Clock::now();
    const auto result = runShell("sleep 30 & echo $!", 500ms);
    LeftBehind escaped(result.standardOutput, "sleep");
    EXPECT_LT(Clock::now() - started, 25s) << "waited for the escaped pipe holder";
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_GT(escaped.pid(), 0);
}

TEST(CommandRunner, AwaitedOnAStrandWithoutBlockingIt) {
    test::TempDir temp;
    const fs::path flag = temp / "flag";
    auto strand = asio::make_strand(sharedPool().executor());
    auto done = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<CommandResult> {
            // Runs on the same strand only once the coroutine is suspended in
            // `run`; the tool waits for it, so a blocked strand would time out.
            asio::post(strand, [&] { test::writeFile(flag, ""); });
            // Built outside the co_await: GCC 12 rejects an initializer list inside one.
            std::vector<std::string> arguments{
                "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo seen", flag.string()};
            CommandResult result =
                co_await CommandRunner::run("/bin/sh", std::move(arguments), std::nullopt,
                                            std::nullopt, 30s, asio::use_awaitable);
            EXPECT_TRUE(strand.running_in_this_thread());
            co_return result;
        },
        asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const CommandResult result = done.get();
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.standardOutput, "seen\n");
}

}  // namespace
}  // namespace halcyra

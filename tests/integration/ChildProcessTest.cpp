/*
 * Runs real `/bin/sh` children on the shared pool and checks how their end is reported. A launch
 * yields either the child or an error sentence; the exit status then arrives through a handler,
 * which the helper turns into a future the test thread can wait on with a limit. Log output is
 * checked separately, since it can arrive after the exit.
 */
#include "core/supervision/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "core/platform/Pools.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

struct Launched {
    std::shared_ptr<ChildProcess> child;
    std::future<int> exit;
};

Launched launch(const std::string& script, const std::shared_ptr<LogFile>& log) {
    // Shared with the handler, which still needs the promise after this function returns.
    auto promise = std::make_shared<std::promise<int>>();
    auto result = ChildProcess::launch(sharedPool().context(),
                                       {.executable = "/bin/sh", .arguments = {"-c", script}}, log,
                                       [promise](int status) { promise->set_value(status); });
    auto* child = std::get_if<std::shared_ptr<ChildProcess>>(&result);
    if (child == nullptr) {
        ADD_FAILURE() << std::get<std::string>(result);
        // Leaves a null child and a future without state, so callers must check `child` before
        // waiting on `exit`.
        return {};
    }
    return {*child, promise->get_future()};
}

TEST(ChildProcess, CopiesBothStreamsIntoTheLogAndReportsTheExitStatus) {
    test::TempDir dir;
    auto log = std::make_shared<LogFile>(dir / "web.log");
    // 4 bytes of "out\n", 4 of "err\n" and 300000 of "x" make the 300008 expected below.
    auto launched = launch(
        "printf 'out\\n'; printf 'err\\n' >&2; head -c 300000 /dev/zero | tr '\\0' x; exit 7", log);
    ASSERT_TRUE(launched.child);
    ASSERT_EQ(launched.exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(launched.exit.get(), 7);
    EXPECT_FALSE(launched.child->isRunning());
    EXPECT_EQ(launched.child->terminationStatus(), 7);
    // Output may still be in flight after the exit; wait for all of it.
    ASSERT_TRUE(test::eventually([&] { return test::readFile(dir / "web.log").size() == 300008; }));
    const auto contents = test::readFile(dir / "web.log");
    EXPECT_NE(contents.find("out\n"), std::string::npos);
    EXPECT_NE(contents.find("err\n"), std::string::npos);
}

TEST(ChildProcess, SignalledChildReportsTheSignalNumber) {
    test::TempDir dir;
    // With `exec`, sleep takes over the shell's process id, so the signal reaches it directly.
    auto launched = launch("exec sleep 30", std::make_shared<LogFile>(dir / "w.log"));
    ASSERT_TRUE(launched.child);
    EXPECT_TRUE(launched.child->isRunning());
    ::kill(launched.child->pid(), SIGTERM);
    ASSERT_EQ(launched.exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The bare signal number, 15, not the 128 + 15 a shell would report.
    EXPECT_EQ(launched.exit.get(), SIGTERM);
}

TEST(ChildProcess, ClearedExitHandlerIsNotCalledButTheChildIsStillReaped) {
    test::TempDir dir;
    std::atomic<bool> called{false};
    auto result = ChildProcess::launch(
        sharedPool().context(), {.executable = "/bin/sh", .arguments = {"-c", "exec sleep 30"}},
        std::make_shared<LogFile>(dir / "w.log"), [&](int) { called = true; });
    auto child = std::get<std::shared_ptr<ChildProcess>>(result);
    // Must precede the kill, or the handler could run first.
    child->clearExitHandler();
    child->stopCopyingOutput();
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !child->isRunning(); }));
    EXPECT_FALSE(called);
    EXPECT_EQ(child->terminationStatus(), SIGKILL);
}

TEST(ChildProcess, LaunchFailureGivesTheSystemSentence) {
    test::TempDir dir;
    // Started without a shell, which would itself launch and then exit with 127.
    auto result = ChildProcess::launch(sharedPool().context(), {.executable = dir / "missing-node"},
                                       nullptr, [](int) {});
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), "No such file or directory");
}

}  // namespace
}  // namespace halcyra

// The registry of the shell's children, terminating real processes the test
// started: shells that trap SIGTERM, a process that ignores it, entries whose
// recorded start time no longer fits the process under that id.
#include "core/supervision/ChildRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/supervision/ExitGate.h"
#include "core/supervision/ProcessFacts.h"
#include "support/ProcessTree.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Form { async, blocking };

const char* describe(Form form) {
    return form == Form::async ? "terminateAll (async)" : "terminateAllNow (blocking)";
}

// Awaits terminateAll from a coroutine on a private io_context run by this thread.
std::vector<std::int32_t> terminateAll(ChildRegistry& registry, milliseconds grace) {
    asio::io_context context;
    std::optional<std::vector<std::int32_t>> survivors;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            survivors = co_await registry.terminateAll(grace, asio::use_awaitable);
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error); });
    context.run();
    EXPECT_TRUE(survivors.has_value());
    return survivors.value_or(std::vector<std::int32_t>{});
}

// The survivors for the async form; the blocking form reports none.
std::vector<std::int32_t> terminateAllWith(Form form, ChildRegistry& registry, milliseconds grace) {
    if (form == Form::async) return terminateAll(registry, grace);
    registry.terminateAllNow(std::chrono::duration<double>(grace).count());
    return {};
}

// `sleep 30` as a direct child, once it runs.
pid_t startSleeper(test::ProcessGuard& guard, bool ownGroup = false) {
    const pid_t pid = test::startProcess({"sleep", "30"}, ownGroup);
    if (pid <= 0) return -1;
    guard.add(pid);
    const bool ready = test::eventually([&] {
        const auto facts = ProcessInspector::facts(pid);
        return facts && facts->name == "sleep";
    });
    return ready ? pid : -1;
}

bool stillRuns(pid_t pid, std::uint64_t startTime) {
    int status = 0;
    return ProcessInspector::isSameLiveProcess(pid, startTime) &&
           ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(ChildRegistry, TerminateAllEndsChildrenThatExitOnSigtermWithoutSigkill) {
    // A server leading its own group and a worker in the test's group; each notes
    // the SIGTERM in a file and exits normally, which a SIGKILL would prevent.
    for (Form form : {Form::async, Form::blocking}) {
        SCOPED_TRACE(describe(form));
        test::TempDir dir;
        test::ProcessGuard guard;
        test::ProcessTreeGuard tree;
        ChildRegistry registry;
        struct Child {
            bool ownGroup;
            std::filesystem::path marker;
            pid_t pid = -1;
        };
        std::vector<Child> children{{true, dir / "server"}, {false, dir / "worker"}};
        for (auto& child : children) {
            child.pid = test::startShell("trap 'echo TERM >> \"" + child.marker.string() +
                                             "\"; exit 0' TERM; sleep 30 & wait",
                                         child.ownGroup);
            ASSERT_GT(child.pid, 0);
            guard.add(child.pid);
            // The trap is set before the sleep starts.
            ASSERT_TRUE(test::eventually(
                [&] { return ProcessInspector::children(child.pid).size() == 1; }));
            tree.record(test::treeFacts(child.pid));
            registry.add(child.pid);
        }
        EXPECT_THAT(registry.pids(), ElementsAre(std::min(children[0].pid, children[1].pid),
                                                 std::max(children[0].pid, children[1].pid)));

        EXPECT_THAT(terminateAllWith(form, registry, std::chrono::seconds(10)), IsEmpty());
        EXPECT_THAT(registry.pids(), IsEmpty());
        for (const auto& child : children) {
            const int status = test::reap(child.pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_THAT(test::readFile(child.marker), HasSubstr("TERM"));
        }
    }
}

TEST(ChildRegistry, EntryThatIsNotTheRecordedLiveProcessIsNeverSignalled) {
    struct Case {
        const char* name;
        // The recorded start time, from the live process's own.
        std::uint64_t (*recorded)(std::uint64_t actual);
    };
    const Case cases[] = {
        {"start time unknown (0)", [](std::uint64_t) -> std::uint64_t { return 0; }},
        {"id reused since: recorded process started earlier",
         [](std::uint64_t actual) { return actual - 1'000'000; }},
        {"recorded start time one microsecond off",
         [](std::uint64_t actual) { return actual + 1; }},
    };
    for (const auto& c : cases) {
        for (Form form : {Form::async, Form::blocking}) {
            SCOPED_TRACE(std::string(c.name) + ", " + describe(form));
            test::ProcessGuard guard;
            const pid_t pid = startSleeper(guard, /*ownGroup=*/true);
            ASSERT_GT(pid, 0);
            const auto actual = ProcessInspector::facts(pid)->startTime;
            ChildRegistry registry;
            registry.addForTesting(pid, c.recorded(actual));

            EXPECT_THAT(terminateAllWith(form, registry, milliseconds(0)), IsEmpty());
            EXPECT_THAT(registry.pids(), IsEmpty());
            // A SIGTERM or SIGKILL would have ended it; give a stray signal time to land.
            std::this_thread::sleep_for(milliseconds(100));
            EXPECT_TRUE(stillRuns(pid, actual));
        }
    }
}

TEST(ChildRegistry, LaterAddReplacesTheRecordedStartTime) {
    test::ProcessGuard guard;
    const pid_t pid = startSleeper(guard);
    ASSERT_GT(pid, 0);
    ChildRegistry registry;
    registry.addForTesting(pid, 1);
    registry.add(pid);
    EXPECT_THAT(registry.pids(), ElementsAre(pid));

    EXPECT_THAT(terminateAll(registry, std::chrono::seconds(10)), IsEmpty());
    const int status = test::reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(ChildRegistry, IdsThatAreNotLiveProcessesGiveEmptyAnswers) {
    test::ProcessGuard guard;
    const pid_t vanished = test::startProcess({"true"});
    ASSERT_GT(vanished, 0);
    test::reap(vanished);
    const pid_t zombie = startSleeper(guard);
    ASSERT_GT(zombie, 0);

    for (Form form : {Form::async, Form::blocking}) {
        SCOPED_TRACE(describe(form));
        ChildRegistry registry;
        registry.add(0);
        registry.add(-1);
        EXPECT_THAT(registry.pids(), IsEmpty());
        registry.remove(12345);
        registry.remove(-1);

        registry.add(vanished);  // recorded with an unknown start time
        registry.add(zombie);
        ::kill(zombie, SIGKILL);
        ASSERT_TRUE(test::eventually([&] { return ProcessInspector::facts(zombie)->isZombie; }));
        auto expected = std::vector<std::int32_t>{vanished, zombie};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(registry.pids(), expected);

        const auto start = Clock::now();
        EXPECT_THAT(terminateAllWith(form, registry, std::chrono::seconds(30)), IsEmpty());
        // Nothing alive: no wait for the grace.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_THAT(registry.pids(), IsEmpty());
    }
    test::reap(zombie);
}

TEST(ChildRegistry, SecondTerminateAllRightAfterTheFirstFindsNothing) {
    test::ProcessGuard guard;
    const pid_t pid = test::startShell("trap '' TERM; exec sleep 30");
    ASSERT_GT(pid, 0);
    guard.add(pid);
    ASSERT_TRUE(test::eventually([&] {
        const auto facts = ProcessInspector::facts(pid);
        return facts && facts->name == "sleep";
    }));
    ChildRegistry registry;
    registry.add(pid);

    // The first takes the entry and sits out the grace (the child ignores
    // SIGTERM); the second, started right after, has nothing left to do and
    // completes first.
    asio::io_context context;
    std::vector<int> completed;
    std::vector<std::int32_t> first{-1};
    std::vector<std::int32_t> second{-1};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            first = co_await registry.terminateAll(milliseconds(300), asio::use_awaitable);
            completed.push_back(1);
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error); });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            second = co_await registry.terminateAll(milliseconds(300), asio::use_awaitable);
            completed.push_back(2);
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error); });
    context.run();

    EXPECT_THAT(completed, ElementsAre(2, 1));
    EXPECT_THAT(first, IsEmpty());
    EXPECT_THAT(second, IsEmpty());
    const int status = test::reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ChildRegistry, ExitHookTerminatesTheSharedRegistrysChildrenAtNormalExit) {
    // A forked copy of the test process plays the shell: it registers the test's
    // sleeper, installs the hook and exits normally. A check registered before the
    // hook runs after it and reports through the exit status.
    test::ProcessGuard guard;
    const pid_t sleeper = startSleeper(guard);
    ASSERT_GT(sleeper, 0);

    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        std::atexit([] {
            const bool ok =
                ExitGate::shared().isClaimed() && ChildRegistry::shared().pids().empty();
            // Skip the rest of the test framework's exit work in this copy.
            ::_exit(ok ? 0 : 3);
        });
        ChildRegistry::shared().add(sleeper);
        ChildRegistry::installAtExitHandler();
        std::exit(7);
    }
    guard.add(shell);

    const int shellStatus = test::reap(shell);
    EXPECT_TRUE(WIFEXITED(shellStatus) && WEXITSTATUS(shellStatus) == 0) << shellStatus;
    const int status = test::reap(sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace halcyra

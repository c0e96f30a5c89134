// Terminates real process trees: shells that start grandchildren, processes that
// ignore SIGTERM, zombies. Every process here is started by the test itself.
#include "core/supervision/ProcessTermination.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <limits>
#include <thread>

#include "core/supervision/ProcessFacts.h"
#include "support/ProcessTree.h"
#include "support/Processes.h"

namespace halcyra {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Form { async, blocking };

const char* describe(Form form) {
    return form == Form::async ? "terminate (async)" : "terminateNow (blocking)";
}

// The pause between liveness checks of each form.
milliseconds pauseOf(Form form) {
    return form == Form::async ? milliseconds(100) : milliseconds(50);
}

// Awaits the asynchronous form from a coroutine on a private io_context run by this
// thread, as a caller on its own executor would; returns once it has completed.
void terminateAsync(std::vector<std::int32_t> roots, milliseconds grace) {
    asio::io_context context;
    bool completed = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await ProcessTermination::terminate(roots, grace, asio::use_awaitable);
            completed = true;
        },
        [](std::exception_ptr error) { EXPECT_FALSE(error); });
    context.run();
    EXPECT_TRUE(completed);
}

void terminateWith(Form form, const std::vector<std::int32_t>& roots, milliseconds grace) {
    if (form == Form::async) {
        terminateAsync(roots, grace);
    } else {
        ProcessTermination::terminateNow(roots, std::chrono::duration<double>(grace).count());
    }
}

std::vector<std::int32_t> idsOf(const std::vector<ProcessFacts>& processes) {
    std::vector<std::int32_t> ids;
    for (const auto& facts : processes) ids.push_back(facts.pid);
    return ids;
}

// Starts `sh -c script` and waits until its tree has `size` live processes; the
// tree is recorded so that nothing outlives the test. Returns the shell's id, or
// -1 (after reporting a failure).
pid_t startTree(const std::string& script, bool ownGroup, std::size_t size,
                test::ProcessGuard& guard, test::ProcessTreeGuard& tree) {
    const pid_t root = test::startShell(script, ownGroup);
    if (root <= 0) {
        ADD_FAILURE() << "cannot start sh";
        return -1;
    }
    guard.add(root);
    const bool built = test::eventually([&] { return test::treeFacts(root).size() == size; });
    tree.record(test::treeFacts(root));
    if (!built) {
        ADD_FAILURE() << "the tree of " << script << " did not reach " << size << " processes";
        return -1;
    }
    return root;
}

// A process that ignores SIGTERM: the disposition is set before exec, so the
// process is ready once it runs `sleep`.
pid_t startSigtermIgnorer(test::ProcessGuard& guard) {
    const pid_t pid = test::startShell("trap '' TERM; exec sleep 30", /*ownGroup=*/true);
    if (pid <= 0) return -1;
    guard.add(pid);
    const bool ready = test::eventually([&] {
        const auto facts = ProcessInspector::facts(pid);
        return facts && facts->name == "sleep";
    });
    return ready ? pid : -1;
}

TEST(ProcessTermination, TreeIsTerminatedWholeWhetherOrNotTheRootLeadsItsGroup) {
    // Root shell -> {inner shell -> {sleep, sleep}, sleep}: five processes, three
    // of them grandchildren or children the test never sees directly.
    const std::string script = "sh -c 'sleep 30 & sleep 30 & wait' & sleep 30 & wait";
    for (bool ownGroup : {true, false}) {
        for (Form form : {Form::async, Form::blocking}) {
            SCOPED_TRACE(std::string(describe(form)) +
                         (ownGroup ? ", root leads its group" : ", root in the test's group"));
            test::ProcessGuard guard;
            test::ProcessTreeGuard tree;
            const pid_t root = startTree(script, ownGroup, 5, guard, tree);
            ASSERT_GT(root, 0);
            const auto before = test::treeFacts(root);
            auto beforeIds = idsOf(before);
            std::sort(beforeIds.begin(), beforeIds.end());

            const auto collected = ProcessTermination::collect({root});
            EXPECT_THAT(idsOf(collected.targets), ElementsAreArray(beforeIds));
            // A root that only belongs to a group (here the test's own) shares it
            // with processes it did not start: no group-wide signal.
            if (ownGroup) {
                EXPECT_THAT(collected.groups, ElementsAre(root));
            } else {
                EXPECT_THAT(collected.groups, IsEmpty());
            }

            terminateWith(form, {root}, std::chrono::seconds(5));
            for (const auto& process : before) {
                EXPECT_FALSE(ProcessInspector::isSameLiveProcess(process.pid, process.startTime))
                    << process.pid << " (" << process.name << ") still runs";
            }
            const int status = test::reap(root);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        }
    }
}

TEST(ProcessTermination, ProcessThatLeftTheTreeButStayedInTheGroupIsFoundThroughTheGroup) {
    // The subshell starts a sleep and exits at once: the sleep is adopted by
    // another process but stays in the root's group, like a double-forked helper.
    test::ProcessGuard guard;
    test::ProcessTreeGuard tree;
    const pid_t root = test::startShell("(sleep 30 &); sleep 30 & wait", /*ownGroup=*/true);
    ASSERT_GT(root, 0);
    guard.add(root);
    ASSERT_TRUE(test::eventually([&] {
        return ProcessInspector::groupMembers(root).size() == 3 &&
               ProcessInspector::children(root).size() == 1;
    }));
    std::int32_t orphan = 0;
    for (auto member : ProcessInspector::groupMembers(root)) {
        if (member != root && ProcessInspector::facts(member)->ppid != root) orphan = member;
    }
    ASSERT_GT(orphan, 0);
    const auto orphanFacts = *ProcessInspector::facts(orphan);
    tree.record({orphanFacts});
    tree.record(test::treeFacts(root));

    EXPECT_THAT(ProcessTermination::descendants({root}), Not(Contains(orphan)));
    EXPECT_THAT(idsOf(ProcessTermination::collect({root}).targets), Contains(orphan));

    terminateAsync({root}, std::chrono::seconds(5));
    EXPECT_FALSE(ProcessInspector::isSameLiveProcess(orphan, orphanFacts.startTime));
    test::reap(root);
}

TEST(ProcessTermination, SigkillFollowsTheGraceForAProcessThatIgnoresSigterm) {
    // The SIGKILL is sent at the first check at or past the deadline, so it arrives
    // between the grace and the grace plus one pause; 200 ms allow for scheduling
    // and the /proc reads of the tree walk.
    constexpr auto allowance = milliseconds(200);
    for (Form form : {Form::async, Form::blocking}) {
        for (milliseconds grace : {milliseconds(1000), milliseconds(0)}) {
            SCOPED_TRACE(std::string(describe(form)) + ", grace " + std::to_string(grace.count()) +
                         " ms");
            test::ProcessGuard guard;
            const pid_t pid = startSigtermIgnorer(guard);
            ASSERT_GT(pid, 0);
            // The test is the parent, so a blocking wait returns the moment it dies.
            auto death = std::async(std::launch::async, [pid] {
                int status = 0;
                ::waitpid(pid, &status, 0);
                return std::make_pair(Clock::now(), status);
            });

            const auto start = Clock::now();
            terminateWith(form, {pid}, grace);
            const auto [diedAt, status] = death.get();

            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            const auto elapsed = std::chrono::duration_cast<milliseconds>(diedAt - start);
            EXPECT_GE(elapsed, grace);
            EXPECT_LE(elapsed, grace + pauseOf(form) + allowance);
        }
    }
}

TEST(ProcessTermination, ProcessThatExitsOnSigtermGetsNoSigkillAndItsZombieCountsAsGone) {
    // The test does not reap the child while the termination runs, so it stays a
    // zombie: the termination must see it as gone rather than wait out the grace
    // and then SIGKILL it.
    for (Form form : {Form::async, Form::blocking}) {
        SCOPED_TRACE(describe(form));
        test::ProcessGuard guard;
        const pid_t pid = test::startProcess({"sleep", "30"});
        ASSERT_GT(pid, 0);
        guard.add(pid);
        ASSERT_TRUE(test::eventually([&] {
            const auto facts = ProcessInspector::facts(pid);
            return facts && facts->name == "sleep";
        }));

        const auto start = Clock::now();
        terminateWith(form, {pid}, std::chrono::seconds(30));
        // Far below the grace: a wait for the grace would take 30 s.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(ProcessInspector::facts(pid)->isZombie);

        const int status = test::reap(pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

TEST(ProcessTermination, EndsWhenTheLastTargetExitsNotAtTheNextRecheck) {
    // With an hour's grace and rechecks an hour apart, only watching the exits
    // themselves can end the termination; the bound only keeps a termination that
    // waits for a recheck from hanging the run. The root takes a moment to exit on
    // SIGTERM, as a server does, so it is still there at the first check; its child
    // is a process the test cannot wait for as a parent.
    constexpr auto hour = std::chrono::hours(1);
    constexpr auto bound = std::chrono::seconds(30);
    const std::string script = "trap 'sleep 0.3; exit 0' TERM; sleep 30 & wait";
    for (Form form : {Form::async, Form::blocking}) {
        SCOPED_TRACE(describe(form));
        test::ProcessGuard guard;
        test::ProcessTreeGuard tree;
        const pid_t root = startTree(script, /*ownGroup=*/true, 2, guard, tree);
        ASSERT_GT(root, 0);
        const auto members = test::treeFacts(root);
        const std::vector<std::int32_t> roots{root};

        bool completed = false;
        if (form == Form::async) {
            // Left alive if the termination does not complete in time: its completion
            // still comes to this context later.
            auto* context = new asio::io_context;
            asio::co_spawn(
                *context,
                [&]() -> asio::awaitable<void> {
                    co_await ProcessTermination::terminate(roots, hour, hour, asio::use_awaitable);
                    completed = true;
                },
                asio::detached);
            context->run_for(bound);
            if (completed) delete context;
        } else {
            // In a copy of the test process, so that a wait of an hour is killed.
            completed = test::runInChild(
                            [&] {
                                ProcessTermination::terminateNow(roots, 3600.0, hour);
                                return 0;
                            },
                            bound) == 0;
        }
        EXPECT_TRUE(completed);
        for (const auto& member : members) {
            EXPECT_FALSE(ProcessInspector::isSameLiveProcess(member.pid, member.startTime))
                << member.pid;
        }
        // It ended on its own, within the grace: no SIGKILL.
        const int status = test::reap(root);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST(ProcessTermination, StillAliveKeepsOnlyTheSameLiveProcesses) {
    test::ProcessGuard guard;
    const pid_t live = test::startProcess({"sleep", "30"});
    const pid_t zombie = test::startProcess({"sleep", "30"});
    const pid_t vanished = test::startProcess({"true"});
    ASSERT_GT(live, 0);
    ASSERT_GT(zombie, 0);
    ASSERT_GT(vanished, 0);
    guard.add(live);
    guard.add(zombie);
    const auto liveFacts = *ProcessInspector::facts(live);
    const auto zombieFacts = *ProcessInspector::facts(zombie);
    ProcessFacts vanishedFacts;
    vanishedFacts.pid = vanished;
    test::reap(vanished);
    ::kill(zombie, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return ProcessInspector::facts(zombie)->isZombie; }));

    auto reused = liveFacts;  // the same id, but another process's start time
    reused.startTime -= 1'000'000;
    auto nonPositive = liveFacts;
    nonPositive.pid = 0;
    auto negative = liveFacts;
    negative.pid = -1;

    const auto alive = ProcessTermination::stillAlive(
        {reused, zombieFacts, vanishedFacts, nonPositive, liveFacts, negative});
    EXPECT_THAT(alive, ElementsAre(liveFacts));

    // A zombie root has nothing left to terminate: no target, no wait.
    EXPECT_THAT(ProcessTermination::collect({zombie}).targets, IsEmpty());
}

TEST(ProcessTermination, NonPositiveAndVanishedIdsGiveEmptyAnswers) {
    const pid_t vanished = test::startProcess({"true"});
    ASSERT_GT(vanished, 0);
    test::reap(vanished);
    const std::vector<std::int32_t> roots{0, -1, std::numeric_limits<std::int32_t>::min(),
                                          vanished};

    EXPECT_THAT(ProcessTermination::descendants(roots), IsEmpty());
    const auto collected = ProcessTermination::collect(roots);
    EXPECT_THAT(collected.targets, IsEmpty());
    EXPECT_THAT(collected.groups, IsEmpty());
    EXPECT_THAT(ProcessTermination::collect({}).targets, IsEmpty());
    for (Form form : {Form::async, Form::blocking}) {
        SCOPED_TRACE(describe(form));
        const auto start = Clock::now();
        terminateWith(form, roots, std::chrono::seconds(30));
        terminateWith(form, {}, std::chrono::seconds(30));
        // Nothing to wait for: returns at once rather than after the grace.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    }
}

TEST(ProcessTermination, SignallableGroupsAreThoseRootsLeadExceptTheShellsAndTheSystems) {
    const std::int32_t own = 4000;
    struct Case {
        const char* name;
        std::int32_t pid;
        std::int32_t pgid;
        bool signallable;
    };
    const Case cases[] = {
        {"leads its own group", 5000, 5000, true},
        {"member of another's group", 5001, 5000, false},
        {"leads the shell's group", own, own, false},
        {"member of the shell's group", 5002, own, false},
        {"group 1", 1, 1, false},
        {"group 0", 0, 0, false},
        {"negative group", -7, -7, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessFacts root;
        root.pid = c.pid;
        root.pgid = c.pgid;
        const auto groups = ProcessTermination::signallableGroups({root}, own);
        if (c.signallable) {
            EXPECT_THAT(groups, ElementsAre(c.pgid));
        } else {
            EXPECT_THAT(groups, IsEmpty());
        }
    }
}

TEST(ProcessTermination, DescendantsVisitEachProcessOnceRootsFirst) {
    test::ProcessGuard guard;
    test::ProcessTreeGuard tree;
    const pid_t root = startTree("sh -c 'sleep 30 & wait' & wait", true, 3, guard, tree);
    ASSERT_GT(root, 0);
    const auto inner = ProcessInspector::children(root);
    ASSERT_EQ(inner.size(), 1u);
    const auto leaf = ProcessInspector::children(inner[0]);
    ASSERT_EQ(leaf.size(), 1u);

    // A root given twice, and a descendant given as a root too, still appear once,
    // in the order roots, then each generation.
    EXPECT_THAT(ProcessTermination::descendants({root, inner[0], root}),
                ElementsAre(root, inner[0], leaf[0]));
    EXPECT_THAT(ProcessTermination::descendants({leaf[0], root}),
                ElementsAre(leaf[0], root, inner[0]));
    ::kill(-root, SIGKILL);
    test::reap(root);
}

TEST(ProcessTermination, ShellsOwnIdAndGroupAreNeverTargets) {
    // The test process stands in for the shell. Its parent is an ancestor the test
    // did not start: only collected, never signalled.
    const std::int32_t self = ::getpid();
    const std::int32_t ownGroup = ::getpgrp();
    for (std::int32_t root : {self, static_cast<std::int32_t>(::getppid())}) {
        SCOPED_TRACE(root == self ? "root is the shell" : "root is the shell's parent");
        const auto collected = ProcessTermination::collect({root});
        EXPECT_THAT(idsOf(collected.targets), Not(Contains(self)));
        EXPECT_THAT(collected.groups, Not(Contains(ownGroup)));
    }

    // Terminating the shell as a root reaches its children and spares the shell
    // (the test would not get past this point otherwise).
    for (Form form : {Form::async, Form::blocking}) {
        SCOPED_TRACE(describe(form));
        test::ProcessGuard guard;
        const pid_t child = test::startProcess({"sleep", "30"});
        ASSERT_GT(child, 0);
        guard.add(child);
        ASSERT_TRUE(test::eventually([&] {
            const auto facts = ProcessInspector::facts(child);
            return facts && facts->name == "sleep";
        }));
        terminateWith(form, {self}, std::chrono::seconds(5));
        const int status = test::reap(child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

TEST(ProcessTermination, CancellingTheCallerDoesNotEndTheTerminationEarly) {
    test::ProcessGuard guard;
    const pid_t pid = startSigtermIgnorer(guard);
    ASSERT_GT(pid, 0);

    asio::io_context context;
    asio::cancellation_signal cancel;
    const auto callerThread = std::this_thread::get_id();
    bool resumedOnCaller = false;
    std::exception_ptr failure;
    bool finished = false;
    const std::vector<std::int32_t> roots{pid};
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await ProcessTermination::terminate(roots, milliseconds(300), asio::use_awaitable);
            resumedOnCaller = std::this_thread::get_id() == callerThread;
        },
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
            failure = error;
            finished = true;
        }));
    // Cancel while the termination is still inside its grace.
    asio::steady_timer timer(context, milliseconds(50));
    timer.async_wait([&](std::error_code) { cancel.emit(asio::cancellation_type::all); });
    context.run();

    ASSERT_TRUE(finished);
    EXPECT_FALSE(failure);
    EXPECT_TRUE(resumedOnCaller);
    // Only a termination that went on past the grace sends SIGKILL.
    const int status = test::reap(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace halcyra

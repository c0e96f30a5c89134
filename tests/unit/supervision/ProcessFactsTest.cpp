/*
 * Checks ProcessInspector against the real system: the test process itself, children it starts,
 * the process group of a shell, and listening sockets. The expected values come from independent
 * sources such as getppid() and /proc/self/exe. Changes in other processes take effect at their
 * own pace, so the tests poll with test::eventually before they judge a state that a fork or a
 * signal brings about. A process is identified by its id together with its start time, since the
 * system reuses ids.
 */
#include "core/supervision/ProcessFacts.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/Processes.h"

namespace halcyra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ProcessInspector, NonPositiveAndVanishedIdsGiveEmptyAnswers) {
    // In calls such as kill(), 0 and negative numbers address whole groups or every process, so
    // none of them may be answered as if it named one process.
    for (std::int32_t pid : {0, -1, -4242}) {
        EXPECT_EQ(ProcessInspector::facts(pid), std::nullopt);
        EXPECT_FALSE(ProcessInspector::isSameLiveProcess(pid, 1));
        EXPECT_EQ(ProcessInspector::executablePath(pid), "");
        EXPECT_EQ(ProcessInspector::workingDirectory(pid), "");
        EXPECT_THAT(ProcessInspector::children(pid), IsEmpty());
        EXPECT_THAT(ProcessInspector::groupMembers(pid), IsEmpty());
    }
    // An exited and reaped child is gone.
    const pid_t pid = test::startProcess({"true"});
    ASSERT_GT(pid, 0);
    // Until it is reaped, an exited child stays behind as a zombie that still has facts, so the
    // lookup below gives nothing only after this call.
    test::reap(pid);
    EXPECT_EQ(ProcessInspector::facts(pid), std::nullopt);
}

TEST(ProcessInspector, FactsOfThisProcess) {
    const auto facts = ProcessInspector::facts(::getpid());
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->ppid, ::getppid());
    EXPECT_EQ(facts->pgid, ::getpgrp());
    EXPECT_EQ(facts->uid, ::geteuid());
    EXPECT_EQ(facts->executablePath, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(facts->cwd, std::filesystem::current_path().string());
    // The name is the last part of the executable's path. The kernel's own short name would not do
    // for a longer binary name, as it is cut to 15 characters.
    EXPECT_EQ(facts->name, std::filesystem::read_symlink("/proc/self/exe").filename().string());
    EXPECT_FALSE(facts->isZombie);
    // Start times count microseconds since the Unix epoch, so the current time is put in the same
    // unit. Below, 1'000'000 is one second of tolerance for the rounded boot time, and
    // 3'600'000'000 is the hour.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Started within the last hour (the boot time is only known to the second).
    EXPECT_LE(facts->startTime, static_cast<std::uint64_t>(now) + 1'000'000);
    EXPECT_GE(facts->startTime, static_cast<std::uint64_t>(now) - 3'600'000'000ULL);
    // Stable across reads.
    EXPECT_EQ(ProcessInspector::facts(::getpid()), facts);
    // The start time must match exactly, with no tolerance: one microsecond more already means
    // another process. This works only because repeated reads give the same value.
    EXPECT_TRUE(ProcessInspector::isSameLiveProcess(::getpid(), facts->startTime));
    EXPECT_FALSE(ProcessInspector::isSameLiveProcess(::getpid(), facts->startTime + 1));
}

TEST(ProcessInspector, ThreadIdIsNotAProcess) {
    // The two promises form a handshake: the first hands out the thread's id, the second keeps the
    // thread alive until the lookup is done. Without the second, the id might be gone already and
    // the test would pass for the wrong reason.
    std::promise<pid_t> tid;
    std::promise<void> done;
    std::thread thread([&] {
        tid.set_value(::gettid());
        done.get_future().wait();
    });
    // Linux opens /proc/<id> for a thread id too, although listing /proc does not show it, so the
    // existence of that folder does not prove a process.
    const pid_t threadId = tid.get_future().get();
    // This must not be an ASSERT: returning here would destroy a joinable std::thread, which
    // terminates the program.
    EXPECT_EQ(ProcessInspector::facts(threadId), std::nullopt);
    done.set_value();
    thread.join();
}

TEST(ProcessInspector, ZombieIsNotALiveProcess) {
    test::ProcessGuard guard;
    const pid_t pid = guard.add(test::startProcess({"sleep", "30"}));
    ASSERT_GT(pid, 0);
    // Read while the child is still running, as the reference for the comparisons after its death.
    const auto alive = ProcessInspector::facts(pid);
    ASSERT_TRUE(alive.has_value());
    EXPECT_TRUE(ProcessInspector::isSameLiveProcess(pid, alive->startTime));

    ::kill(pid, SIGKILL);
    // kill() returns once the signal is sent, not once the process has died, hence the polling.
    // The child is not reaped here, so it stays a zombie.
    ASSERT_TRUE(test::eventually([&] {
        auto facts = ProcessInspector::facts(pid);
        return facts && facts->isZombie;
    }));
    // The start time outlives the process, so the refusal on the next line is due to the zombie
    // state and not to a mismatch.
    EXPECT_EQ(ProcessInspector::facts(pid)->startTime, alive->startTime);
    EXPECT_FALSE(ProcessInspector::isSameLiveProcess(pid, alive->startTime));
}

TEST(ProcessInspector, ChildrenAndGroupMembersOfARealTree) {
    test::ProcessGuard guard;
    // In a group of its own, the shell's process id is also the group id, so the same number
    // serves groupMembers() and the kill(-leader) at the end. The closing wait keeps the shell
    // alive as the parent of both sleepers.
    const pid_t leader =
        guard.add(test::startShell("sleep 30 & sleep 30 & wait", /*ownGroup=*/true));
    ASSERT_GT(leader, 0);
    // The shell forks its sleepers one after the other, so an early look may find none or one.
    ASSERT_TRUE(test::eventually([&] { return ProcessInspector::children(leader).size() == 2; }));
    const auto kids = ProcessInspector::children(leader);
    EXPECT_TRUE(std::is_sorted(kids.begin(), kids.end()));
    for (auto kid : kids) {
        EXPECT_THAT(ProcessInspector::children(kid), IsEmpty());
        EXPECT_EQ(ProcessInspector::facts(kid)->ppid, leader);
    }
    // The group includes its leader, unlike children(), and ElementsAre checks the order as well:
    // the leader, then its children by ascending id.
    EXPECT_THAT(ProcessInspector::groupMembers(leader), ElementsAre(leader, kids[0], kids[1]));
    // Take the group down whole so no sleeper outlives the test.
    ::kill(-leader, SIGKILL);
}

TEST(ProcessInspector, ListenerOnIpv4AndIpv6IsFoundOnce) {
    // Returns a listening socket that the caller must close, or -1 if binding or listening fails.
    // Port 0 lets the system pick a free port.
    auto listenOn = [](int family, const char* address, int port) {
        // SOCK_CLOEXEC keeps the socket out of programs started from this process; one that
        // inherited it would be a second owner of the port.
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sockaddr_storage is large enough for both families, but bind() gets the size of the one
        // actually filled in.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &in->sin_addr);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
            ::listen(fd, 4) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const int v4 = listenOn(AF_INET, "127.0.0.1", 0);
    ASSERT_GE(v4, 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(v4, reinterpret_cast<sockaddr*>(&bound), &length);
    const int port = ntohs(bound.sin_port);
    // The same port is requested on the IPv6 loopback. Where that is not available the result is
    // -1, and the IPv6 half of the test is skipped.
    const int v6 = listenOn(AF_INET6, "::1", port);

    // This process may own two sockets on the port by now, yet its id must be listed once.
    EXPECT_THAT(ProcessInspector::listeningPids(port), ElementsAre(::getpid()));
    ::close(v4);
    if (v6 >= 0) {
        // Only the IPv6 socket is left: still found.
        EXPECT_THAT(ProcessInspector::listeningPids(port), ElementsAre(::getpid()));
        ::close(v6);
    }
    EXPECT_THAT(ProcessInspector::listeningPids(port), IsEmpty());
    EXPECT_THAT(ProcessInspector::listeningPids(0), IsEmpty());
    // Ports end at 65535. Cut down to 16 bits, 70000 would become 4464 and could match an
    // unrelated listener.
    EXPECT_THAT(ProcessInspector::listeningPids(70000), IsEmpty());
}

}  // namespace
}  // namespace halcyra

#include "core/supervision/CommandRunner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>

#include "core/supervision/ProcessFacts.h"
#include "core/supervision/Spawn.h"

namespace halcyra {

namespace {

using Clock = std::chrono::steady_clock;

// How long a tool gets to honour SIGTERM before it and its tree are killed.
constexpr auto kKillDelay = std::chrono::seconds(2);
// After the kill, how long the pipes may take to reach end of file once the tool
// is gone. Killed processes close them at once; a holder still writing after
// this has left the tool's tree (it was reparented when the tool exited), no
// signal of ours can reach it, and waiting for it would hang the run for good.
constexpr auto kAfterKillGrace = std::chrono::milliseconds(250);
// Without a pidfd the tool's exit is noticed by polling at this interval.
constexpr auto kExitPollInterval = std::chrono::milliseconds(20);

// Every descendant of `pid`, depth first: each child, then its own descendants.
void appendDescendants(pid_t pid, std::vector<pid_t>& into) {
    for (pid_t child : ProcessInspector::children(pid)) {
        into.push_back(child);
        appendDescendants(child, into);
    }
}

std::vector<pid_t> descendants(pid_t pid) {
    std::vector<pid_t> list;
    appendDescendants(pid, list);
    return list;
}

void signalEach(const std::vector<pid_t>& pids, int signal) {
    for (pid_t pid : pids) ::kill(pid, signal);
}

// Reads once from a pipe that poll reported ready; false at end of file (or on
// an error, which ends the stream just the same).
bool readSome(int fd, std::string& into) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            into.append(buffer, static_cast<size_t>(count));
            return true;
        }
        if (count == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

// Whether the child has exited, without reaping it (WNOWAIT), so that its id
// stays reserved for us.
bool hasExitedWithoutReaping(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        // ECHILD: someone else reaped it; there is nothing left to wait for.
        return errno != EINTR;
    }
    return info.si_pid != 0;
}

// Milliseconds from now until `when`, rounded up so that poll never wakes just
// before it and spins; clamped to poll's range.
int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, INT_MAX));
}

int exitStatus(pid_t pid) {
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

// One run's drain loop on the calling thread: both pipes are read as data
// arrives (so a tool filling either one never blocks), the exit is watched
// through the pidfd, and the time limit is the poll's own timeout, so there is no
// timer thread and no signal can be sent once the loop has ended.
class Run {
public:
    Run(SpawnedProcess& child, Clock::duration timeout, CommandResult& result)
        : child_(child), result_(result) {
        // Clamped so that neither a huge nor a negative limit overflows the clock.
        const auto start = Clock::now();
        if (timeout <= Clock::duration::zero()) {
            deadline_ = start;
        } else if (timeout >= Clock::time_point::max() - start) {
            deadline_ = Clock::time_point::max();
        } else {
            deadline_ = start + timeout;
        }
    }

    void drain() {
        for (;;) {
            if (!child_.pidfd && !exited_) exited_ = hasExitedWithoutReaping(child_.pid);
            if (exited_ && !outputOpen()) return;
            const auto now = Clock::now();
            if (killed_ && exited_ && now >= giveUpAt_) {
                takeWhatIsBuffered();
                return;
            }
            enforceLimit(now);
            waitForEvents(now);
        }
    }

    // The last resort when the loop cannot go on: the tool is unreaped, so its id
    // is still its own.
    void abandon() { ::kill(child_.pid, SIGKILL); }

private:
    bool outputOpen() const { return child_.standardOutput || child_.standardError; }

    void enforceLimit(Clock::time_point now) {
        if (!result_.timedOut && now >= deadline_) {
            result_.timedOut = true;
            // The tool is reaped only after this loop, so until then its id cannot
            // be reused and signalling it by id is safe. Its descendants' ids carry
            // no such guarantee; they are signalled by id all the same, once at the
            // limit and once at the kill.
            terminated_ = descendants(child_.pid);
            terminated_.push_back(child_.pid);
            signalEach(terminated_, SIGTERM);
            killAt_ = now + kKillDelay;
        } else if (result_.timedOut && !killed_ && now >= killAt_) {
            auto list = terminated_;
            const auto fresh = descendants(child_.pid);
            list.insert(list.end(), fresh.begin(), fresh.end());
            signalEach(list, SIGKILL);
            killed_ = true;
            giveUpAt_ = now + kAfterKillGrace;
        }
    }

    void waitForEvents(Clock::time_point now) {
        int timeout = -1;
        if (!result_.timedOut) {
            timeout = millisecondsUntil(deadline_, now);
        } else if (!killed_) {
            timeout = millisecondsUntil(killAt_, now);
        } else if (exited_) {
            timeout = millisecondsUntil(giveUpAt_, now);
        }
        if (!child_.pidfd && !exited_) {
            const int interval = static_cast<int>(kExitPollInterval.count());
            timeout = timeout < 0 ? interval : std::min(timeout, interval);
        }

        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        UniqueFd* streams[3] = {};
        std::string* buffers[3] = {};
        auto watch = [&](UniqueFd& fd, std::string* buffer) {
            fds[count] = pollfd{fd.get(), POLLIN, 0};
            streams[count] = &fd;
            buffers[count] = buffer;
            ++count;
        };
        if (child_.standardOutput) watch(child_.standardOutput, &result_.standardOutput);
        if (child_.standardError) watch(child_.standardError, &result_.standardError);
        if (child_.pidfd && !exited_) watch(child_.pidfd, nullptr);

        const int ready = ::poll(fds.data(), count, timeout);
        if (ready < 0) {
            // EINTR: look again. Anything else (ENOMEM) is transient; pause
            // rather than spin.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (buffers[i] == nullptr) {
                exited_ = true;
            } else if (!readSome(streams[i]->get(), *buffers[i])) {
                streams[i]->reset();
            }
        }
    }

    // Keeps what already sits in the pipes when the run stops waiting for them.
    void takeWhatIsBuffered() {
        const std::pair<UniqueFd*, std::string*> streams[] = {
            {&child_.standardOutput, &result_.standardOutput},
            {&child_.standardError, &result_.standardError}};
        for (auto [fd, buffer] : streams) {
            while (*fd) {
                pollfd entry{fd->get(), POLLIN, 0};
                if (::poll(&entry, 1, 0) <= 0 || !readSome(fd->get(), *buffer)) fd->reset();
            }
        }
    }

    SpawnedProcess& child_;
    CommandResult& result_;
    Clock::time_point deadline_;
    Clock::time_point killAt_;
    Clock::time_point giveUpAt_;
    std::vector<pid_t> terminated_;
    bool exited_ = false;
    bool killed_ = false;
};

}  // namespace

CommandResult CommandRunner::runBlocking(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::optional<EnvironmentMap>& environment,
    const std::optional<std::filesystem::path>& currentDirectory, Duration timeout) noexcept {
    CommandResult result;
    SpawnResult spawned;
    try {
        spawned = spawnProcess(SpawnOptions{executable, arguments, environment, currentDirectory,
                                            /*ownProcessGroup=*/false});
    } catch (const std::exception& error) {
        result.launchError = error.what();
        return result;
    }
    if (!spawned.process) {
        result.launchError = std::move(spawned.errorMessage);
        return result;
    }

    SpawnedProcess& child = *spawned.process;
    Run run(child, timeout, result);
    try {
        run.drain();
    } catch (...) {
        // Only allocation can fail here. The tool is killed rather than left
        // running unwatched; the result reports the kill's status.
        run.abandon();
    }
    // The pipes close before the wait, so that a tool still writing (after an
    // abandoned drain) gets SIGPIPE instead of blocking its exit.
    child.standardOutput.reset();
    child.standardError.reset();
    result.status = exitStatus(child.pid);
    return result;
}

}  // namespace halcyra

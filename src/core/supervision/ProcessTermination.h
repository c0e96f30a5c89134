#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/base/UniqueFd.h"
#include "core/platform/Pools.h"
#include "core/supervision/ProcessFacts.h"

namespace halcyra {

// Stops processes together with everything they started: SIGTERM to the whole
// tree, a grace period, then SIGKILL to whatever is left. A target is identified
// by its id and start time, re-checked right before every signalling pass, so a
// process whose id was reused is never signalled. The shell's own id and its own
// process group are never signalled either, even when a root is the shell itself,
// one of its ancestors or a member of its group.
//
// Thread affinity: any thread; no state outlives a call. Failures (a process that
// is gone, a signal that is not permitted) are absorbed: nothing throws, and the
// next liveness check drops what has gone.
class ProcessTermination {
public:
    using Duration = std::chrono::steady_clock::duration;

    // What one termination signals.
    struct Collected {
        // Every live process of the trees and of the signallable groups, ascending
        // by id, without zombies and without the shell itself.
        std::vector<ProcessFacts> targets;
        // Process groups that may be signalled as a whole.
        std::set<std::int32_t> groups;
    };

    ProcessTermination() = delete;

    // How often live targets are checked again meanwhile. An exit seen through a
    // pidfd ends the wait the moment it happens; the rechecks are for a target the
    // kernel gives no pidfd for (or whose pidfd reports an exit /proc does not
    // show yet), and bound what a missed wake-up could cost.
    static constexpr Duration asyncRecheck = std::chrono::milliseconds(100);
    static constexpr Duration blockingRecheck = std::chrono::milliseconds(50);

    // The full termination of `roots` and their trees, waiting on the monotonic
    // clock: SIGTERM, then a wait until all are gone or the grace has passed, then
    // SIGKILL to the rest and a wait of up to 20 rechecks (2 s) for them to go.
    // The waits end as soon as the last target exits, seen through the targets'
    // pidfds; signals go through those pidfds too. Completes with `void()`, e.g.
    //   co_await ProcessTermination::terminate(roots, grace, asio::use_awaitable);
    // Runs on the shared pool, not on the caller's executor, and completes on the
    // caller's (the handler's associated) executor. Cancelling the caller does not
    // end it early: the processes are dealt with either way. Takes at most about
    // grace + 2.1 s; returns at once when no root is alive.
    template <typename CompletionToken>
    static auto terminate(std::vector<std::int32_t> roots, Duration grace,
                          CompletionToken&& token) {
        return terminate(std::move(roots), grace, asyncRecheck,
                         std::forward<CompletionToken>(token));
    }

    // The same with another recheck interval (tests stretch it to show that no
    // watched exit waits for it).
    template <typename CompletionToken>
    static auto terminate(std::vector<std::int32_t> roots, Duration grace, Duration recheck,
                          CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [](auto handler, std::vector<std::int32_t> ids, Duration waitFor, Duration step) {
                // The caller's executor stays counted as busy until the handler runs
                // there, so an io_context with nothing else to do keeps running.
                auto home = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                // The completion handler given to co_spawn has no cancellation slot:
                // the caller's cancellation must not cut a termination short.
                // A strand: the waits on several pidfds and the deadline complete
                // one at a time.
                asio::co_spawn(asio::make_strand(sharedPool().executor()),
                               run(std::move(ids), waitFor, step),
                               [handler = std::move(handler),
                                home = std::move(home)](std::exception_ptr) mutable {
                                   asio::dispatch(home, [handler = std::move(handler)]() mutable {
                                       std::move(handler)();
                                   });
                               });
            },
            token, std::move(roots), grace, recheck);
    }

    // The same termination, blocking the calling thread and waiting on the wall
    // clock, with up to 20 rechecks 50 ms apart after SIGKILL: at most about
    // grace + 1.05 s. For the last moments of the process (exit hook, session end);
    // never call it on the shared pool.
    static void terminateNow(const std::vector<std::int32_t>& roots, double graceSeconds,
                             Duration recheck = blockingRecheck);

    // The targets and groups a termination of `roots` signals. Reads /proc only.
    static Collected collect(const std::vector<std::int32_t>& roots);

    // Group ids of the roots that lead their own group, except groups 0 and 1 and
    // `ownGroup`.
    static std::set<std::int32_t> signallableGroups(const std::vector<ProcessFacts>& roots,
                                                    std::int32_t ownGroup);

    // The roots that exist and every process they started, directly or not, each
    // once: the roots first, then generation by generation. Ids of 0 or less and
    // vanished roots are left out.
    static std::vector<std::int32_t> descendants(const std::vector<std::int32_t>& roots);

    // The targets that are still the same live process: same start time, not a
    // zombie (a zombie has already ended; only its parent's reaping is missing).
    static std::vector<ProcessFacts> stillAlive(const std::vector<ProcessFacts>& targets);

private:
    // Pidfds of the targets, by id; only those opened while the id still named the
    // collected process.
    using Pidfds = std::map<std::int32_t, UniqueFd>;

    static asio::awaitable<void> run(std::vector<std::int32_t> roots, Duration grace,
                                     Duration recheck);

    static Pidfds openPidfds(const std::vector<ProcessFacts>& targets);

    // `descendants` of `roots` in one picture of the process tree.
    static std::vector<std::int32_t> descendants(const std::vector<std::int32_t>& roots,
                                                 const std::vector<ProcessLink>& links);

    // One signalling pass: the groups first, then each still-live target, through
    // its pidfd where it has one.
    static void send(int signal, const std::vector<ProcessFacts>& targets,
                     const std::set<std::int32_t>& groups, const Pidfds& pidfds);
};

}  // namespace halcyra

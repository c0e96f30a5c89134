#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/prefer.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/platform/Pools.h"
#include "core/supervision/ProcessTermination.h"

namespace halcyra {

// The children the shell started (the web server, the worker), each recorded with
// its start time, so that whatever is still alive at quit or at process exit can
// be terminated, and a recycled id never is.
//
// Thread affinity: any thread. The mutex guards the map only and is held just for
// the map operation; /proc reads and signals happen outside it. Terminating takes
// the whole map and empties it first, so a child is terminated by at most one of
// the quit path, the session-end handler and the exit hook.
class ChildRegistry final {
public:
    using Duration = ProcessTermination::Duration;

    ChildRegistry() = default;
    ChildRegistry(const ChildRegistry&) = delete;
    ChildRegistry& operator=(const ChildRegistry&) = delete;

    // The process's registry, created on first use and never destroyed (the exit
    // hook runs while static objects are being destroyed).
    static ChildRegistry& shared();

    // Records `pid` with its current start time, or with 0 when its facts cannot be
    // read (such an entry is never terminated). A later add replaces the start
    // time. Ids of 0 or less are not process ids and are ignored.
    void add(std::int32_t pid);
    // Forgets `pid`; nothing happens when it is not recorded.
    void remove(std::int32_t pid);
    // The recorded ids, ascending.
    std::vector<std::int32_t> pids() const;

    // Empties the registry and terminates the entries that are still the recorded
    // live process (ProcessTermination::terminate with `grace`). Completes with
    // `void(std::vector<std::int32_t>)`: the roots still alive afterwards (they
    // survived SIGKILL), ascending; empty when nothing was alive. The registry is
    // emptied by the call itself; the rest runs on the shared pool and completes on
    // the caller's executor. Cancellation does not end it early.
    template <typename CompletionToken>
    auto terminateAll(Duration grace, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::vector<std::int32_t>)>(
            [](auto handler, Children snapshot, Duration waitFor) {
                auto home = asio::prefer(asio::get_associated_executor(handler),
                                         asio::execution::outstanding_work.tracked);
                asio::co_spawn(
                    sharedPool().executor(), terminateSnapshot(std::move(snapshot), waitFor),
                    [handler = std::move(handler), home = std::move(home)](
                        std::exception_ptr, std::vector<std::int32_t> survivors) mutable {
                        asio::dispatch(home, [handler = std::move(handler),
                                              survivors = std::move(survivors)]() mutable {
                            std::move(handler)(std::move(survivors));
                        });
                    });
            },
            token, takeAll(), grace);
    }

    // Empties the registry and terminates the live entries with
    // ProcessTermination::terminateNow, blocking the calling thread for up to
    // grace + 1.05 s. Survivors are not reported.
    void terminateAllNow(double graceSeconds);

    // The process-exit hook: claims the exit gate (so no second exit is started
    // while the process is already ending), then terminates the shared registry's
    // children with a 1.5 s grace and runs the gate's work before exit (waiting for
    // it when another thread runs it).
    static void atExitHandler() noexcept;
    // Registers atExitHandler with atexit() and with at_quick_exit() (the exit
    // gate's way out from a background thread); later calls do nothing.
    static void installAtExitHandler();

    // Records `pid` with the given start time as is, without reading its facts: how
    // tests stand in for an entry whose id has since been reused.
    void addForTesting(std::int32_t pid, std::uint64_t startTime);

private:
    using Children = std::map<std::int32_t, std::uint64_t>;

    Children takeAll();
    static std::vector<std::int32_t> liveRoots(const Children& children);
    static asio::awaitable<std::vector<std::int32_t>> terminateSnapshot(Children snapshot,
                                                                        Duration grace);

    mutable std::mutex mutex_;
    // Process id -> start time in microseconds since 1970 (0: unknown).
    Children children_;
};

}  // namespace halcyra

#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/Pools.h"
#include "core/platform/ProcessEnvironment.h"
#include "core/supervision/CommandResult.h"

namespace halcyra {

// Runs one system tool to completion: standard input from /dev/null, standard
// output and standard error captured completely, and a time limit that stops the
// tool and everything it started.
//
// At the limit an unfinished run is marked timed out and its descendants (each
// child, then that child's own descendants), then the tool itself, get SIGTERM;
// 2 s later, if the run has still not finished, that list plus a fresh list of
// descendants gets SIGKILL. Processes are signalled by id only and only while the
// run is unfinished; nothing is registered anywhere. A run ends when the tool has
// exited and both pipes have reached end of file, so a tool whose children keep
// the pipes open keeps the run waiting until they close them or the time limit
// kills them; after the kill, holders that escaped the tool's tree (reparented
// when it exited) are no longer waited for.
//
// Failure is a value: a tool that cannot be started gives status -1 and the
// system's sentence in `launchError`, at once. Nothing throws.
// Thread affinity: any thread, any number of runs at once.
class CommandRunner {
public:
    using Duration = std::chrono::steady_clock::duration;

    CommandRunner() = delete;

    // Runs on the blocking pool and completes with void(CommandResult) on the
    // caller's executor, which is not blocked meanwhile:
    //   CommandResult r = co_await CommandRunner::run(exe, args, {}, {}, 5s, use_awaitable);
    template <typename CompletionToken>
    static auto run(std::filesystem::path executable, std::vector<std::string> arguments,
                    std::optional<EnvironmentMap> environment,
                    std::optional<std::filesystem::path> currentDirectory, Duration timeout,
                    CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(CommandResult)>(
            [](auto handler, std::filesystem::path exe, std::vector<std::string> args,
               std::optional<EnvironmentMap> env, std::optional<std::filesystem::path> cwd,
               Duration limit) {
                auto home = asio::get_associated_executor(handler);
                ::halcyra::runBlocking(
                    blockingPool(),
                    [exe = std::move(exe), args = std::move(args), env = std::move(env),
                     cwd = std::move(cwd),
                     limit] { return CommandRunner::runBlocking(exe, args, env, cwd, limit); },
                    // runBlocking is noexcept, so the exception slot is always empty.
                    asio::bind_executor(
                        home, [handler = std::move(handler)](std::exception_ptr,
                                                             CommandResult result) mutable {
                            std::move(handler)(std::move(result));
                        }));
            },
            token, std::move(executable), std::move(arguments), std::move(environment),
            std::move(currentDirectory), timeout);
    }

    // The same run on the calling thread, which it blocks until the tool and its
    // pipes are done (or for the time limit plus 2 s and the kill's aftermath).
    static CommandResult runBlocking(const std::filesystem::path& executable,
                                     const std::vector<std::string>& arguments,
                                     const std::optional<EnvironmentMap>& environment,
                                     const std::optional<std::filesystem::path>& currentDirectory,
                                     Duration timeout) noexcept;
};

}  // namespace halcyra

#pragma once

// Helpers for the diagnostics sources' tests: running one awaitable to its end,
// and fake tools written as shell scripts (the loopback HTTP server is in
// support/LocalHttpServer.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace halcyra::test {

// Runs the awaitable on an io_context of its own until it has completed; rethrows
// what it threw.
template <typename T>
T runToEnd(asio::awaitable<T> operation) {
    asio::io_context context;
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(context, std::move(operation), [&](std::exception_ptr e, T value) {
        error = e;
        result = std::move(value);
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// An executable "#!/bin/sh" script with the given body.
inline std::filesystem::path writeScript(const std::filesystem::path& path,
                                         const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// Quotes a path for a shell script.
inline std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (const char c : path.string()) {
        if (c == '\'') {
            text += "'\\''";
        } else {
            text += c;
        }
    }
    return text + "'";
}

}  // namespace halcyra::test

#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <utility>

namespace halcyra::test {

// Runs `work` on a context of its own until it completes and answers its result
// (rethrowing what it threw). Work it hands to other threads keeps the context
// running until it comes back.
template <typename T>
T runToEnd(asio::awaitable<T> work) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(work), asio::use_future);
    context.run();
    return result.get();
}

}  // namespace halcyra::test

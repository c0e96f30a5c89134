#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <exception>

#include "app/GtkCallbacks.h"
#include "core/platform/MainThread.h"

namespace halcyra {

// Starts `flow` as a task of its own on the main thread. What it throws is logged as
// a warning naming `what`; it never reaches GLib's loop.
//
// Thread affinity: any thread; the flow runs on the main thread.
inline void spawnOnMainThread(asio::awaitable<void> flow, const char* what) {
    asio::co_spawn(processMainThread().executor(), std::move(flow),
                   [what](const std::exception_ptr& error) {
                       if (error) guarded(what, [&] { std::rethrow_exception(error); });
                   });
}

}  // namespace halcyra

// A process that runs one supervisor against the assembled bundle until it is
// killed, so that tests can kill a whole shell (SIGKILL, no clean-up) and see what
// the next launch does with the children it left.
//
// Usage: halcyra-supervisor-host DATA_FOLDER RESOURCES PORT
// Prints "ready WEB_PID WORKER_PID" once both children run, then waits forever.
#include <glib.h>
#include <unistd.h>

#include <asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"
#include "core/supervision/ProcessSupervisor.h"

int main(int argc, char** argv) {
    using namespace halcyra;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DATA_FOLDER RESOURCES PORT\n", argv[0]);
        return 2;
    }
    MainThread& main = processMainThread();
    AppState state;
    ProcessSupervisor::Options options{
        .paths = Paths({{"HALCYRA_HOME", argv[1]}, {"HALCYRA_RESOURCES", argv[2]}}, std::nullopt)};
    options.state = &state;
    options.mainThread = &main;
    options.parentPid = ::getpid();
    options.firstPort = std::stoi(argv[3]);
    options.registry = &ChildRegistry::shared();
    options.bundlePath = std::filesystem::path(argv[2]).parent_path().parent_path().string();
    auto supervisor = ProcessSupervisor::create(std::move(options), sharedPool().context());
    supervisor->start();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool announced = false;
    // Poll on the main loop until the worker runs, then say so once.
    g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* context =
                static_cast<std::pair<std::shared_ptr<ProcessSupervisor>, bool*>*>(data);
            auto snapshot = context->first->snapshot(asio::use_future).get();
            if (!*context->second && snapshot.webPid && snapshot.workerPid) {
                std::printf("ready %d %d\n", *snapshot.webPid, *snapshot.workerPid);
                std::fflush(stdout);
                *context->second = true;
            }
            return G_SOURCE_CONTINUE;
        },
        new std::pair<std::shared_ptr<ProcessSupervisor>, bool*>(supervisor, &announced));
    g_main_loop_run(loop);
    return 0;
}

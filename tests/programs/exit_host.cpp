// A process that ends through the shell's exit gate, so that tests can see how the
// process ends (its status, its children, its work folders) when the main thread
// takes the exit and when it never returns to its main loop to take it.
//
// Usage: halcyra-exit-host stall|serve LOG TEMPORARY_FOLDER
//   Starts a child (sleep) recorded in the child registry, makes a work folder in
//   TEMPORARY_FOLDER, prints "ready CHILD_PID WORK_FOLDER" and asks the exit gate for
//   exit(0), logging to LOG. "serve" then runs the main loop; "stall" keeps the main
//   thread busy for good, using a library's state as a busy main thread does.
// Usage: halcyra-exit-host hold TEMPORARY_FOLDER
//   Makes a work folder, prints "ready 0 WORK_FOLDER" and waits until it is killed.
#include <glib.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/base/RandomUuid.h"
#include "core/base/WorkFolder.h"
#include "core/platform/MainThread.h"
#include "core/supervision/ChildRegistry.h"
#include "core/supervision/ExitGate.h"
#include "core/supervision/LogFile.h"

extern char** environ;

namespace {

std::thread::id mainThread;
std::atomic<bool> tornDown{false};
std::atomic<bool> noticed{false};

// Stands in for a loaded library's static state (a graphics driver's) that the main
// thread keeps using. Torn down by exit() on another thread, it waits until the
// main thread has run into it, as the main thread of a real shell would.
struct LibraryState {
    ~LibraryState() {
        if (std::this_thread::get_id() == mainThread) return;
        tornDown = true;
        for (int waited = 0; waited < 30'000 && !noticed; ++waited) ::usleep(1000);
    }
} libraryState;

void useLibraryForever() {
    for (;;) {
        if (tornDown) {
            noticed = true;
            std::fputs("the main thread used a library after its destructor ran\n", stderr);
            std::abort();
        }
        ::usleep(1000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace halcyra;
    mainThread = std::this_thread::get_id();
    processMainThread();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 3) {
        const WorkFolder work(std::filesystem::path(argv[2]) / ("halcyra-upload-" + randomUuid()));
        std::printf("ready 0 %s\n", work.path().c_str());
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if ((mode != "stall" && mode != "serve") || argc != 4) {
        std::fprintf(stderr, "usage: %s stall|serve LOG TEMPORARY_FOLDER | hold TEMPORARY_FOLDER\n",
                     argv[0]);
        return 2;
    }

    ChildRegistry::installAtExitHandler();
    pid_t child = 0;
    char sleep[] = "sleep";
    char forever[] = "600";
    char* childArgv[] = {sleep, forever, nullptr};
    if (::posix_spawnp(&child, "sleep", nullptr, nullptr, childArgv, environ) != 0) return 3;
    ChildRegistry::shared().add(child);
    const WorkFolder work(std::filesystem::path(argv[3]) / ("halcyra-diagnostics-" + randomUuid()));
    // As an export in the middle of its work has it.
    std::filesystem::create_directories(work.path() / "logs");
    LogFile(work.path() / "logs/app.log").line("a redacted line");
    if (!std::filesystem::is_regular_file(work.path() / "logs/app.log")) return 3;
    std::printf("ready %d %s\n", child, work.path().c_str());
    std::fflush(stdout);

    auto log = std::make_shared<LogFile>(argv[2]);
    ExitGate::shared().exit(0, [log](const std::string& line) { log->line(line); });
    if (mode == "stall") useLibraryForever();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 4;
}

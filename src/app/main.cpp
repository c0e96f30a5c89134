// Halcyra's entry point. Until the windows exist the shell runs without them: it
// supervises the web server and the worker, says where the page is, and quits in
// order on SIGTERM or SIGINT (Ctrl+C).
#include <glib.h>

#include <cstdio>

#include "app/ShellLifecycle.h"
#include "core/platform/MainThread.h"

int main() {
    using namespace halcyra;
    // Bind the main-thread executor to this thread before anything can post to it.
    MainThread& main = processMainThread();
    ShellLifecycle shell(main);
    shell.launch();

    auto announce = shell.state().status.observe([&shell](const ShellStatus& status) {
        if (status.kind() == ShellStatus::Kind::ready && shell.state().url.get()) {
            std::printf("Halcyra is ready: %s\n",
                        shell.state().url.get()->absoluteString().c_str());
        } else if (status.kind() == ShellStatus::Kind::failed) {
            std::printf("Halcyra could not start: %s\n", status.message().c_str());
        }
        std::fflush(stdout);
    });
    auto notices = shell.state().portNotice.observe([](const std::optional<std::string>& notice) {
        if (notice) std::printf("%s\n", notice->c_str());
    });
    shell.start();

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}

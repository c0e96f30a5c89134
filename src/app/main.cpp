// Halcyra's entry point. For now the shell reads its launch environment, scrubs
// the overrides it ignores, opens app.log in its data folder and records the
// launch report there.
#include "core/platform/MainThread.h"
#include "core/supervision/LaunchEnvironment.h"
#include "core/supervision/LogFile.h"
#include "core/supervision/Paths.h"

int main() {
    using namespace halcyra;
    // Bind the main-thread executor to this thread before anything can post to it.
    processMainThread();
    const auto& launch = LaunchEnvironment::live();
    // Before anything else can start a process that would inherit them.
    launch.scrubProcessEnvironment();
    const auto& paths = Paths::live();

    LogFile appLog(paths.logs / "app.log");
    for (const auto& text : launch.logLines(paths.home)) appLog.line(text);
    return 0;
}

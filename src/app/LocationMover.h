#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/platform/UserDefaults.h"
#include "core/shell/LaunchLocation.h"
#include "core/supervision/AppState.h"

using GtkWindow = struct _GtkWindow;

namespace halcyra {

// The launch-time check of where the application runs from. From a poor place it
// either leaves a notice for the main window, or offers to copy the application into
// Applications, clean up, start the copy and quit. Runs once per launch, before the
// web server starts.
//
// Thread affinity: the main thread. The copy runs as a tool on the blocking pool
// while the main thread stays responsive and shows the boot message.
class LocationMover {
public:
    LocationMover() = delete;

    using Log = std::function<void(const std::string& line)>;

    // What the check stands on; `live()` is the real system.
    struct Services {
        // The running bundle (the `.app` folder); none: a bare build, never checked.
        std::optional<std::filesystem::path> bundle;
        std::filesystem::path home;
        bool developerMode = false;
        // Where the bundle lies; defaults to LaunchLocation::current.
        std::function<std::optional<LaunchLocationProblem>(const std::filesystem::path& bundle,
                                                           const std::filesystem::path& home)>
            locate;
        // Whether a folder may be written into.
        std::function<bool(const std::filesystem::path& folder)> isWritable;
        // Whether an application of that bundle is running now.
        std::function<bool(const std::filesystem::path& bundle)> isRunningAt;
        // Moves an item to the trash; the failure's sentence, or none.
        std::function<std::optional<std::string>(const std::filesystem::path& item)> trash;
        // The copying tool, given the source and destination after its own options.
        std::filesystem::path copyTool = "/bin/cp";
        // The process the relaunch waits for; 0: this one.
        pid_t waitFor = 0;
        // Brings the application forward before asking.
        std::function<void()> activate;
        // The window the questions belong to (the main window), asked when they are
        // put; empty or null: none, and they are centred on the screen.
        std::function<GtkWindow*()> window;
        // Asks the application to terminate.
        std::function<void()> terminate;

        // The real system; activate, window and terminate act on the application that
        // is GLib's default at this call.
        static Services live();
    };

    // Answers true only when the application moved and its copy is starting (the
    // application is terminating); false: start normally.
    static asio::awaitable<bool> offerIfNeeded(AppState& state, Log log, UserDefaults& defaults,
                                               Services services);

    // The question to put to the person.
    struct Offer {
        LaunchLocationProblem problem;
        std::filesystem::path bundle;
        std::filesystem::path destination;
    };
    // The part of the check that needs no answer, done at once: none when nobody is
    // to be asked (the notice, if any, is then set). Fills in `services`' defaults.
    static std::optional<Offer> prepare(AppState& state, const Log& log,
                                        const UserDefaults& defaults, Services& services);
    // Asks, and moves when the person agrees; answers as offerIfNeeded.
    static asio::awaitable<bool> offer(Offer offer, AppState& state, Log log,
                                       UserDefaults& defaults, Services services);

    // The failure raised by a move, with a sentence for the person.
    struct Failure {
        std::string message;
    };
};

}  // namespace halcyra

#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/Url.h"
#include "core/diagnostics/DiagnosticsSources.h"
#include "core/supervision/LaunchEnvironment.h"
#include "core/supervision/Paths.h"

namespace halcyra {

class Bundle;

// The diagnostics archive: one zip a person can attach to a support request. It
// holds the ends of the shell's logs, the local server's health answer, the setup
// check, the simulator, iPhone and Android device lists, "about.json" (versions,
// machine facts, how each part went) and a fixed "README.txt". Every file passes
// through DiagnosticsRedactor before it is written. Nothing is sent anywhere.
//
// Layout: exactly one top folder, named like the destination file without its
// extension, holding logs/{app,web,worker,menu}.log (only those that had text),
// health.json, setup-check.json, devices/simulators.json, devices/iphones.json,
// devices/android.txt, about.json and README.txt. "logs/" and "devices/" are always
// there.
class DiagnosticsBundle {
public:
    DiagnosticsBundle() = delete;

    // The application facts of "about.json".
    struct About {
        std::optional<std::string> appVersion;
        std::optional<std::string> build;
        std::optional<std::string> builtAt;
        std::string bundlePath;
        std::optional<std::string> locationProblem;

        // The facts of `bundle` (none: no versions, an empty path), with where it
        // lies for the user's home folder.
        static About live(const Bundle* bundle);
    };

    // An error of the archive's own: its message is shown to the person as it is.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static constexpr std::array<std::string_view, 4> logNames{"app.log", "web.log", "worker.log",
                                                              "menu.log"};
    static constexpr std::int64_t logTailBytes = 2'097'152;

    // "Halcyra-Diagnostics-" + the time as yyyy-MM-dd-HHmm in `timeZone` (an
    // identifier such as "Europe/Berlin" or "UTC"; none: the local zone) + ".zip".
    static std::string defaultFileName(std::chrono::system_clock::time_point time,
                                       std::optional<std::string> timeZone = std::nullopt);

    // The fixed README.txt: what the archive is and what each part holds.
    static std::string_view readme();

    // The machine facts under "macOS" in "about.json", read from this system:
    // "arch" (uname machine), "memoryGB" (whole GiB of physical memory), "model"
    // (the DMI product name) and "version" (the operating system's name and version).
    static nlohmann::json machineFacts();

    // Writes the archive to `destination`, replacing a file there. The work folder
    // (the temporary folder + "halcyra-diagnostics-" + a random UUID) is removed on
    // every way out. Throws Failure ("Could not write NAME: REASON.", NAME being the
    // destination's file name) when the zip or any file of the work folder cannot be
    // written, and nothing for sources that fail: they become content and a status.
    // Every log that exists is archived, an empty one included ("ok"); only a log
    // that cannot be read at all is "missing".
    //
    // Executor: runs on the awaiting coroutine's executor; file work and every tool
    // run on the blocking pool, and the five sources run at once.
    static asio::awaitable<void> exportArchive(std::filesystem::path destination, Paths paths,
                                               std::optional<Url> appURL, LaunchEnvironment launch,
                                               About about, DiagnosticsSources::Settings settings);
};

}  // namespace halcyra

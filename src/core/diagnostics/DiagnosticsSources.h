#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/Url.h"
#include "core/supervision/CommandResult.h"
#include "core/supervision/Paths.h"

namespace halcyra {

class Bundle;
struct LaunchEnvironment;

// The outcome of one external source of the diagnostics archive, ready to be laid
// out: what goes into the archive's file and the short status for "about.json".
struct SourceOutcome {
    // The file's content (valid UTF-8).
    std::string text;
    // The short status, e.g. "ok", "HTTP 200", "exit 1", "failed: ...".
    std::string status;
    // The database schema version; only the health answer sets it.
    std::optional<std::int64_t> schemaVersion;

    friend bool operator==(const SourceOutcome&, const SourceOutcome&) = default;
};

// What `DiagnosticsSources::collect` gathers, one member per archive file. The two
// command results are laid out with `commandText` (content) and `summary` (status).
struct DiagnosticsCollection {
    SourceOutcome health;      // health.json
    CommandResult setupCheck;  // setup-check.json
    CommandResult simulators;  // devices/simulators.json
    SourceOutcome phones;      // devices/iphones.json
    SourceOutcome android;     // devices/android.txt
};

// The external facts of the diagnostics archive besides the logs: the local
// server's health answer, the setup check, the simulator list, the connected
// iPhones, the connected Android devices, and the database's schema version.
//
// None of these operations fails: every outcome, including a tool that is missing,
// times out or exits non-zero, becomes a text and a status for the person reading
// the archive. (Only std::bad_alloc may escape.)
//
// Executors: every operation is an awaitable that runs on the awaiting coroutine's
// executor and never blocks it. Each system tool runs through CommandRunner on the
// blocking pool (standard input from /dev/null, both outputs captured, at its time
// limit the tool and its descendants are stopped and the result is marked timed
// out); the health request runs on the blocking pool too. The operations share
// nothing and may run at the same time; `collect` runs the five of the archive at
// once. Cancelling an operation does not stop a tool that is already running; the
// health request ends as failed (within about a second) when it is cancelled.
//
// Arguments are taken by value: the coroutines own their copies.
class DiagnosticsSources {
public:
    DiagnosticsSources() = delete;

    // Where the tools are, what the setup check's environment is made from, and the
    // time limits. A default-constructed value uses the system's tool paths and no
    // bundle or launch environment; `live()` is the one the shell uses.
    struct Settings {
        // For the simulator and iPhone lists (absent on Linux: their outcome then
        // records the launch error).
        std::filesystem::path xcrun = "/usr/bin/xcrun";
        std::filesystem::path sqlite3 = "/usr/bin/sqlite3";
        // The adb programs to try, in order; none: `adbCandidates(home)`.
        std::optional<std::vector<std::filesystem::path>> adbCandidates;
        // The user's home folder (the Android SDK is looked for in it).
        std::filesystem::path home;
        // The setup check's working folder.
        std::filesystem::path temporaryFolder = "/tmp";
        // The bundle whose version keys, service address and release flag go into
        // the setup check's environment; none: no such keys. Must outlive the call.
        const Bundle* bundle = nullptr;
        // The launch environment whose variables and honoured overrides the setup
        // check's environment is built from; none: empty. Must outlive the call.
        const LaunchEnvironment* launch = nullptr;

        std::chrono::milliseconds healthLimit = std::chrono::seconds(5);
        std::chrono::milliseconds setupCheckLimit = std::chrono::seconds(60);
        std::chrono::milliseconds simulatorsLimit = std::chrono::seconds(20);
        std::chrono::milliseconds phonesLimit = std::chrono::seconds(20);
        std::chrono::milliseconds androidLimit = std::chrono::seconds(10);
        std::chrono::milliseconds schemaLimit = std::chrono::seconds(10);

        // The main bundle, LaunchEnvironment::live(), the user's home and
        // temporary folders, the system's tool paths and the standard limits.
        static Settings live();
    };

    // --- Texts the archive lays out -------------------------------------------

    // The one-line outcome of a command, first rule that applies:
    // "could not start: <launch error>", "timed out", "ok", "exit <status>".
    static std::string summary(const CommandResult& result);
    // For a failed command: summary + "\n", then "\n--- stdout ---\n" + standard
    // output text when it is not empty, then "\n--- stderr ---\n" + standard error
    // text when it is not empty. Outputs end however the tool ended them. With the
    // `tool` that ran, a command that could not start is named in the first line
    // instead: "<tool> could not start: <launch error>", so that the reader learns
    // which program is missing.
    static std::string describe(const CommandResult& result,
                                std::optional<std::string_view> tool = std::nullopt);
    // The content of a command's archive file: its standard output text when it
    // succeeded (exit 0, no time-out, no launch error), else `describe` (with `tool`).
    static std::string commandText(const CommandResult& result,
                                   std::optional<std::string_view> tool = std::nullopt);
    // {"error":"<message>"} in compact form, every "/" written "\/", UTF-8 as is
    // (ill-formed sequences replaced).
    static std::string jsonError(std::string_view message);

    // --- Pure parts, exposed for tests ----------------------------------------

    // The health answer when no server runs: the text
    // {"error": "Halcyra's web server was not running"} and the status "not running".
    static SourceOutcome notRunning();
    // "/api/health" resolved against the page address (its path and query are
    // replaced); none when it cannot be resolved.
    static std::optional<std::string> healthAddress(const Url& appURL);
    // "db"."schemaVersion" of a JSON object body, when it is an integer written as
    // one (64-bit signed); none for anything else.
    static std::optional<std::int64_t> healthSchemaVersion(std::string_view body);
    // sqlite3's answer: trimmed of white space and line breaks at both ends, then a
    // decimal integer with an optional sign that fits 64 bits signed; none otherwise.
    static std::optional<std::int64_t> parseSchemaVersion(std::string_view output);
    // The adb programs tried by default: "<home>/Android/Sdk/platform-tools/adb"
    // (only when that SDK folder exists), "/opt/homebrew/bin/adb",
    // "/usr/local/bin/adb", "/usr/bin/adb".
    static std::vector<std::filesystem::path> adbCandidates(const std::filesystem::path& home);

    // --- The sources ----------------------------------------------------------

    // GET "/api/health" resolved against the page address, on a connection of its
    // own (no reuse, no proxy, no redirects, http and https only), within
    // `settings.healthLimit` for the whole request.
    // - No page address, or no resolvable address: `notRunning()`.
    // - An answer, whatever its HTTP status: the body as UTF-8 text (ill-formed
    //   sequences replaced; empty body, empty text), status "HTTP <code>", and the
    //   schema version of `healthSchemaVersion(body)`.
    // - No answer (refused, timed out, cancelled): text `jsonError(description)`,
    //   status "failed: <description>", no schema version.
    static asio::awaitable<SourceOutcome> fetchHealth(std::optional<Url> appURL, Settings settings);

    // The setup check: `paths.python -m halcyra.setup --check --json` in the
    // worker's environment (ChildEnvironment::make with these paths and port, this
    // process as parent, the Android SDK in `settings.home`, the bundle's keys and
    // the launch environment of `settings`), working folder
    // `settings.temporaryFolder`, limit `settings.setupCheckLimit`. Lay it out with
    // `commandText` and `summary`.
    static asio::awaitable<CommandResult> runDoctor(Paths paths, int port, Settings settings);

    // `xcrun simctl list devices available --json`, the shell's own environment and
    // working folder, limit `settings.simulatorsLimit`. Lay it out with `commandText`
    // naming `settings.xcrun` and `summary`.
    static asio::awaitable<CommandResult> listSimulators(Settings settings);

    // `xcrun devicectl list devices --quiet --json-output <scratchFolder>/devicectl.json`,
    // limit `settings.phonesLimit`. A scratch file left from before is removed first.
    // Text: the scratch file's content (UTF-8, repaired) when the tool wrote a
    // non-empty one, whatever its outcome; else `describe` naming the tool. Status:
    // `summary`.
    static asio::awaitable<SourceOutcome> listPhones(std::filesystem::path scratchFolder,
                                                     Settings settings);

    // `adb devices -l` with the first candidate that is an executable regular file,
    // limit `settings.androidLimit`: text `commandText` naming that candidate, status
    // `summary`. Without
    // one, nothing runs: text "adb not found (no Android SDK at ~/Android/Sdk)\n",
    // status "adb not found".
    static asio::awaitable<SourceOutcome> listAndroid(Settings settings);

    // "SELECT MAX(version) FROM schema_migrations;" on "<home>/halcyra.sqlite",
    // opened read-only by sqlite3 (the user's ~/.sqliterc is not read, so that it
    // cannot change the output's shape), limit `settings.schemaLimit`; the answer is
    // `parseSchemaVersion` of its standard output, whatever the exit status (a
    // database without that table prints nothing there: none). No database file:
    // none, without running anything. The archive asks for this only when the health
    // answer carried no schema version.
    static asio::awaitable<std::optional<std::int64_t>> readSchemaVersion(
        std::filesystem::path home, Settings settings);

    // The five sources of the archive at once, as child coroutines on the awaiting
    // coroutine's executor: it completes when the slowest has, so the time taken is
    // bounded by the slowest source, not by their sum. `scratchFolder` is for the
    // iPhone list's scratch file (keep it outside the archived folder).
    static asio::awaitable<DiagnosticsCollection> collect(std::optional<Url> appURL, Paths paths,
                                                          int port,
                                                          std::filesystem::path scratchFolder,
                                                          Settings settings);
};

}  // namespace halcyra

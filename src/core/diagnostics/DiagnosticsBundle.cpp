/*
 * Gathers logs, live answers and machine facts into a folder under a temporary work folder, then
 * zips that folder to the destination. The export runs in three steps: logs are copied on the
 * blocking pool, the sources are queried, and the remaining files and the zip are written on the
 * pool again. Each text file passes through one redacting writer. A map shared by the first and
 * last steps records how each entry went and is printed into about.json, which therefore has to
 * come after the other results and before the zip. File system errors in either pool step are
 * reported as a failure to write the archive.
 */
#include "core/diagnostics/DiagnosticsBundle.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

#include "core/base/FdIo.h"
#include "core/base/FolderZip.h"
#include "core/base/PrettyJson.h"
#include "core/base/RandomUuid.h"
#include "core/base/UniqueFd.h"
#include "core/base/Utf8.h"
#include "core/base/WorkFolder.h"
#include "core/diagnostics/DiagnosticsRedactor.h"
#include "core/diagnostics/LogTail.h"
#include "core/platform/Bundle.h"
#include "core/platform/Pools.h"
#include "core/platform/UserAccount.h"
#include "core/shell/LaunchLocation.h"
#include "core/supervision/ChildEnvironment.h"
#include "core/supervision/LogTime.h"
#include "core/supervision/ProcessSupervisor.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// Describes the entries that runExport writes, so a change to the set of files there needs a
// matching change here.
constexpr std::string_view kReadme =
    "Halcyra diagnostics\n"
    "\n"
    "Made by Help > Export Diagnostics in the Halcyra app, for Halcyra support. Nothing was "
    "sent:\n"
    "this file goes only where you send it.\n"
    "\n"
    "Passwords, tokens, API keys and similar values were replaced with [redacted] before the\n"
    "files were written. Open any file to check what it holds before you send it.\n"
    "\n"
    "about.json         app and system versions, schema version, data folder, how each part "
    "went\n"
    "logs/              the end of the app, web, worker and menu logs\n"
    "setup-check.json   the setup check (what Halcyra needs on this computer and what it "
    "found)\n"
    "health.json        what the app's health check answered\n"
    "devices/           connected Android devices, and simulators and iPhones where xcrun is "
    "installed\n";

// Redacts `text` and writes it to `file` through a temporary file in the same folder,
// so that a reader never sees half of it.
void writeRedacted(const fs::path& file, std::string_view text) {
    // Done before the file is opened, so the temporary file holds only redacted text as well.
    const std::string redacted = DiagnosticsRedactor::redact(text);
    // For example, health.json is first written as .health.json.tmp. Staying in one folder keeps
    // the rename on one file system, where it replaces the name in a single step.
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        throw fs::filesystem_error("cannot create", temporary,
                                   std::error_code(errno, std::generic_category()));
    if (!writeAll(fd.get(), redacted)) {
        // Saved first, because closing and unlinking can both overwrite errno before the exception
        // is built.
        const int error = errno;
        fd.reset();
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("cannot write", temporary,
                                   std::error_code(error, std::generic_category()));
    }
    fd.reset();
    fs::rename(temporary, file);
}

// Gives none for a file that is missing, unreadable or blank in its first line, so that a caller
// never has to tell an empty string from no answer. Trailing spaces and carriage returns are
// dropped.
std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) return std::nullopt;
    return line;
}

// The second path is tried not only when the first file is missing but also when it holds no
// usable name. A line PRETTY_NAME="Some Linux" yields Some Linux.
std::optional<std::string> osReleaseName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            // 12 is the length of "PRETTY_NAME=".
            std::string value = line.substr(12);
            // The size check keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                value.back() == value.front()) {
                value = value.substr(1, value.size() - 2);
            }
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

// "Could not write NAME: REASON." for the archive the person asked for.
std::string cannotWrite(const fs::path& destination, const std::string& reason) {
    // The period is added here, so a reason has to come without one. Only the file name is shown,
    // not the folder it is in.
    return "Could not write " + destination.filename().string() + ": " + reason + ".";
}

// A file of the work folder that cannot be written is reported as the archive: the
// work files are hidden steps towards the archive, which is what the person asked
// for, so a full temporary folder reads "Could not write Halcyra-Diagnostics-….zip:
// No space left on device."
DiagnosticsBundle::Failure archiveFailure(const fs::path& destination,
                                          const fs::filesystem_error& error) {
    // Takes the message of the error code alone; what() would also name the hidden work file.
    return DiagnosticsBundle::Failure(cannotWrite(destination, error.code().message()));
}

// Writes the archive folder `folder` (and everything under it) into a new zip at
// `destination`, which is replaced only once the whole archive is written.
void writeZip(const fs::path& folder, const fs::path& destination) {
    try {
        // The zip's own failure is reworded below so that it reads like the errors of the work
        // files.
        FolderZip::write(folder, destination, FolderZip::Permissions::standard);
    } catch (const FolderZip::Failure& failure) {
        throw DiagnosticsBundle::Failure(cannotWrite(destination, failure.what()));
    }
}

}  // namespace

// With a null bundle the result stays as default-constructed. The location is checked only when
// the bundle has a path, and no problem found leaves locationProblem unset.
DiagnosticsBundle::About DiagnosticsBundle::About::live(const Bundle* bundle) {
    About about;
    if (bundle != nullptr) {
        about.appVersion = ChildEnvironment::bundleVersion(*bundle);
        const BuildDescription build = ChildEnvironment::bundleBuild(*bundle);
        about.build = build.sha;
        about.builtAt = build.builtAt;
        if (auto path = bundle->bundlePath()) {
            about.bundlePath = path->string();
            if (auto problem = LaunchLocation::current(*path, userHomeDirectory())) {
                about.locationProblem = std::string(rawValue(*problem));
            }
        }
    }
    return about;
}

// The name is exact to the minute: an export at 14:05 ends in -1405.zip, and a second one within
// that minute gets the same name.
std::string DiagnosticsBundle::defaultFileName(std::chrono::system_clock::time_point time,
                                               std::optional<std::string> timeZone) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
    GTimeZone* zone = timeZone ? g_time_zone_new_identifier(timeZone->c_str()) : nullptr;
    // Reached when no zone was given and also when GLib does not know the identifier, so a bad
    // zone name falls back to local time.
    if (zone == nullptr) zone = g_time_zone_new_local();
    GDateTime* utc = g_date_time_new_from_unix_utc(seconds.count());
    GDateTime* local = g_date_time_to_timezone(utc, zone);
    gchar* text = g_date_time_format(local, "%Y-%m-%d-%H%M");
    std::string name = std::string("Halcyra-Diagnostics-") + text + ".zip";
    g_free(text);
    g_date_time_unref(local);
    g_date_time_unref(utc);
    g_time_zone_unref(zone);
    return name;
}

std::string_view DiagnosticsBundle::readme() {
    return kReadme;
}

// Each fact has its own fallback, so a failed call never removes a key: null for arch and model, 0
// for memoryGB and plain "Linux" for the name in version.
nlohmann::json DiagnosticsBundle::machineFacts() {
    nlohmann::json facts = nlohmann::json::object();
    utsname names{};
    facts["arch"] = ::uname(&names) == 0 ? nlohmann::json(repairUtf8(names.machine)) : nullptr;
    struct sysinfo info {};
    // totalram counts units of mem_unit bytes. It is widened to 64 bits before the multiplication
    // so that the product does not overflow where long has 32 bits. The shift divides by 2^30 and
    // rounds down: 16,600,000,000 bytes give 15.
    facts["memoryGB"] = ::sysinfo(&info) == 0
                            ? static_cast<std::int64_t>(
                                  (static_cast<std::uint64_t>(info.totalram) * info.mem_unit) >> 30)
                            : 0;
    const auto model = firstLine("/sys/class/dmi/id/product_name");
    // Repaired because nlohmann's own dump throws on ill-formed UTF-8, and a caller may print
    // these facts without prettyJson.
    facts["model"] = model ? nlohmann::json(repairUtf8(*model)) : nullptr;
    const auto name = osReleaseName();
    std::string version = name.value_or("Linux");
    if (::uname(&names) == 0) version += std::string(" (kernel ") + names.release + ")";
    facts["version"] = repairUtf8(version);
    return facts;
}

namespace {

// Everything one export works with, in one object the export's coroutine owns: the
// sources' settings point at its launch environment.
struct ExportJob {
    // exportArchive fills the fields by position, so their order must match its initializer.
    fs::path destination;
    Paths paths;
    std::optional<Url> appURL;
    LaunchEnvironment launch;
    DiagnosticsBundle::About about;
    DiagnosticsSources::Settings settings;
};

asio::awaitable<void> runExport(std::shared_ptr<ExportJob> job);

}  // namespace

asio::awaitable<void> DiagnosticsBundle::exportArchive(fs::path destination, Paths paths,
                                                       std::optional<Url> appURL,
                                                       LaunchEnvironment launch, About about,
                                                       DiagnosticsSources::Settings settings) {
    // This function is not a coroutine itself: the arguments are moved into the job during the
    // call, and the export begins only when the returned awaitable is awaited.
    auto job = std::make_shared<ExportJob>(ExportJob{std::move(destination), std::move(paths),
                                                     std::move(appURL), std::move(launch),
                                                     std::move(about), std::move(settings)});
    return runExport(std::move(job));
}

namespace {

// The job is taken by value, so the coroutine's frame shares ownership of it and the references
// below stay valid across each suspension.
asio::awaitable<void> runExport(std::shared_ptr<ExportJob> job) {
    const fs::path& destination = job->destination;
    const Paths& paths = job->paths;
    const std::optional<Url>& appURL = job->appURL;
    const LaunchEnvironment& launch = job->launch;
    const DiagnosticsBundle::About& about = job->about;
    DiagnosticsSources::Settings& settings = job->settings;
    // Set only now that the launch environment has reached its final place in the job; a pointer
    // taken before the move would lead to the moved-from object.
    settings.launch = &launch;
    // Removed with all its contents when the coroutine finishes or throws. The random part keeps
    // simultaneous exports apart.
    const WorkFolder root(settings.temporaryFolder / ("halcyra-diagnostics-" + randomUuid()));
    // The folder has the archive's name without its extension. The sources get the root above it
    // as their working place, so what they leave directly there stays out of the zip.
    const fs::path folder = root.path() / destination.stem();

    auto& pool = blockingPool();
    // Filled on pool threads by both `prepare` and `finish`. It needs no lock because the first is
    // awaited to its end before the second starts.
    std::map<std::string, std::string> contents;

    auto prepare = [&folder, &paths, &contents] {
        fs::create_directories(folder / "logs");
        fs::create_directories(folder / "devices");
        for (const auto name : DiagnosticsBundle::logNames) {
            const std::string entry = "logs/" + std::string(name);
            auto text = LogTail::read(paths.logs / name, DiagnosticsBundle::logTailBytes);
            // A log that exists but is empty is written too: that it said nothing is
            // worth knowing.
            if (text) {
                writeRedacted(folder / entry, *text);
                contents[entry] = "ok";
            } else {
                // A missing log is not an error; no file is made for it, and this status is what
                // tells the reader.
                contents[entry] = "missing";
            }
        }
    };
    try {
        // The lambda holds references to locals of this coroutine, which live in its frame while
        // it is suspended here. Exceptions from the pool thread surface at this await.
        co_await runBlocking(pool, prepare, asio::use_awaitable);
    } catch (const fs::filesystem_error& error) {
        throw archiveFailure(destination, error);
    }

    // The port from the launch environment is the fallback. An address with a written port
    // overrides it, while one without reports -1 and leaves it alone.
    int port = ProcessSupervisor::firstPort(launch.environment);
    if (appURL && appURL->port() >= 0) port = appURL->port();
    // Operations are made before they are awaited: GCC 12 mishandles class-type
    // arguments copied inside a co_await expression.
    auto collecting = DiagnosticsSources::collect(appURL, paths, port, root.path(), settings);
    DiagnosticsCollection collected = co_await std::move(collecting);

    // The health answer comes first; the data folder is read only when that answer holds no
    // version. If neither has one, about.json says null.
    std::optional<std::int64_t> schemaVersion = collected.health.schemaVersion;
    if (!schemaVersion) {
        auto reading = DiagnosticsSources::readSchemaVersion(paths.home, settings);
        schemaVersion = co_await std::move(reading);
    }

    auto finish = [&] {
        // Each row is an entry name followed by its text and its status. The text becomes the file
        // and the status goes to about.json, so a source that failed still leaves a file.
        const std::pair<std::string, std::pair<std::string, std::string>> files[] = {
            {"health.json", {collected.health.text, collected.health.status}},
            {"setup-check.json",
             {DiagnosticsSources::commandText(collected.setupCheck),
              DiagnosticsSources::summary(collected.setupCheck)}},
            {"devices/simulators.json",
             {DiagnosticsSources::commandText(collected.simulators, settings.xcrun.string()),
              DiagnosticsSources::summary(collected.simulators)}},
            {"devices/iphones.json", {collected.phones.text, collected.phones.status}},
            {"devices/android.txt", {collected.android.text, collected.android.status}},
        };
        for (const auto& [entry, content] : files) {
            writeRedacted(folder / entry, content.first);
            contents[entry] = content.second;
        }

        nlohmann::json facts = nlohmann::json::object();
        // An unknown value is written as null, which keeps its key visible in about.json.
        auto optional = [](const std::optional<std::string>& value) {
            return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
        };
        // Each inner list is a pair that starts with a string, which is what makes nlohmann build
        // an object here and not an array.
        facts["app"] = {{"build", optional(about.build)},
                        {"builtAt", optional(about.builtAt)},
                        {"location", about.bundlePath},
                        {"locationProblem", optional(about.locationProblem)},
                        {"version", optional(about.appVersion)}};
        // Copied once the logs and the collected files are all recorded. about.json and README.txt
        // are written afterwards and are not listed.
        facts["contents"] = contents;
        // A path may hold bytes that are not UTF-8; prettyJson repairs them when it prints.
        facts["dataFolder"] = paths.home.string();
        facts["developerOverrides"] = launch.honoured;
        facts["generatedAt"] = iso8601UtcNow();
        facts["ignoredOverrides"] = launch.ignored;
        facts["macOS"] = DiagnosticsBundle::machineFacts();
        facts["schemaVersion"] = schemaVersion ? nlohmann::json(*schemaVersion) : nullptr;
        // Redaction works on the finished JSON text, so paths and override values in it are
        // covered like the logs.
        writeRedacted(folder / "about.json", prettyJson(facts));
        writeRedacted(folder / "README.txt", kReadme);

        // An archive already at the destination is replaced only once the new one is
        // complete (libzip renames its finished temporary file over it).
        writeZip(folder, destination);
    };
    try {
        // The catch below is for the work files; errors of the zip were already worded by
        // writeZip.
        co_await runBlocking(pool, finish, asio::use_awaitable);
    } catch (const fs::filesystem_error& error) {
        throw archiveFailure(destination, error);
    }
}

}  // namespace
}  // namespace halcyra

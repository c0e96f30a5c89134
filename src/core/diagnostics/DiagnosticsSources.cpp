#include "core/diagnostics/DiagnosticsSources.h"

#include <curl/curl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/CurlSupport.h"
#include "core/base/FdIo.h"
#include "core/base/Utf8.h"
#include "core/platform/Bundle.h"
#include "core/platform/Pools.h"
#include "core/platform/UserAccount.h"
#include "core/supervision/ChildEnvironment.h"
#include "core/supervision/CommandRunner.h"
#include "core/supervision/HealthProbe.h"
#include "core/supervision/LaunchEnvironment.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kNotRunningText = R"({"error": "Halcyra's web server was not running"})";

// --- The health request ----------------------------------------------------------

// libcurl asks this while connecting and transferring, at least once a second;
// a non-zero answer aborts the request.
int abortWhenCancelled(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

SourceOutcome failedHealth(const std::string& description) {
    return SourceOutcome{DiagnosticsSources::jsonError(description), "failed: " + description,
                         std::nullopt};
}

// One GET on a connection of its own, blocking the calling thread. Never throws
// but for allocation: every failure becomes the failed outcome.
SourceOutcome requestHealth(const std::string& url, std::chrono::milliseconds limit,
                            const std::atomic<bool>& cancelled) {
    try {
        ensureCurlInitialised();
    } catch (const std::exception& error) {
        return failedHealth(error.what());
    }
    CurlEasy easy(curl_easy_init());
    if (!easy) return failedHealth("the HTTP library is out of memory");

    // Capped as the start-up probe caps it: the archive has no use for more, and a
    // server that streams without end must not fill the shell's memory.
    CappedCurlBody body{.limit = HealthProbe::maxAnswerBytes};
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    prepareLocalGet(h, url, limit, &body, error);
    // Nothing shared with any other request: a connection of its own that is not
    // kept. The answer must come from the server as it is now, not from an earlier
    // exchange.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abortWhenCancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));

    const CURLcode result = curl_easy_perform(h);
    if (result == CURLE_ABORTED_BY_CALLBACK && cancelled.load()) {
        return failedHealth("the request was cancelled");
    }
    if (body.exceeded) return failedHealth(HealthProbe::tooLargeClause());
    if (result != CURLE_OK) {
        return failedHealth(curlFailureText(result, error));
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    SourceOutcome outcome;
    outcome.schemaVersion = DiagnosticsSources::healthSchemaVersion(body.text);
    outcome.text = repairUtf8(body.text);
    outcome.status = "HTTP " + std::to_string(code);
    return outcome;
}

// The request on the blocking pool, completing with void(SourceOutcome) on the
// caller's executor. A cancellation (of any type) reaches libcurl through a flag;
// the slot is cleared on the caller's executor before the handler runs, as slots
// require.
template <typename CompletionToken>
auto asyncRequestHealth(std::string url, std::chrono::milliseconds limit, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(SourceOutcome)>(
        [](auto handler, std::string address, std::chrono::milliseconds time) {
            auto cancelled = std::make_shared<std::atomic<bool>>(false);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
            }
            auto home = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
            asio::post(blockingPool().executor(),
                       [handler = std::move(handler), address = std::move(address), time,
                        cancelled = std::move(cancelled), home = std::move(home)]() mutable {
                           SourceOutcome outcome = requestHealth(address, time, *cancelled);
                           asio::dispatch(home, [handler = std::move(handler),
                                                 outcome = std::move(outcome)]() mutable {
                               auto own = asio::get_associated_cancellation_slot(handler);
                               if (own.is_connected()) own.clear();
                               std::move(handler)(std::move(outcome));
                           });
                       });
        },
        token, std::move(url), limit);
}

// --- Tools ------------------------------------------------------------------------

bool isExecutableFile(const fs::path& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Runs a job on the blocking pool without blocking the awaiting coroutine. Not a
// coroutine itself: runBlocking already yields the awaitable, and GCC 12 must not
// see the job's lambda inside a co_await expression (it destroys its captures
// twice).
template <typename Job>
auto onBlockingPool(Job job) {
    return runBlocking(blockingPool(), std::move(job), asio::use_awaitable);
}

EnvironmentMap setupCheckEnvironment(const Paths& paths, int port,
                                     const DiagnosticsSources::Settings& settings) {
    ChildEnvironment::Inputs inputs(paths);
    inputs.port = port;
    inputs.parentPid = static_cast<int>(::getpid());
    // An empty home would make the SDK lookup relative to the working folder.
    if (!settings.home.empty()) {
        inputs.androidSdk = ChildEnvironment::detectAndroidSdk(settings.home.string());
    }
    if (settings.bundle != nullptr) {
        inputs.appVersion = ChildEnvironment::bundleVersion(*settings.bundle);
        inputs.appBuild = ChildEnvironment::bundleBuild(*settings.bundle);
        inputs.appBuildNumber = ChildEnvironment::bundleBuildNumber(*settings.bundle);
        inputs.serviceURL = ChildEnvironment::bundleServiceURL(*settings.bundle);
        inputs.release = ChildEnvironment::bundleIsRelease(*settings.bundle);
    }
    if (settings.launch != nullptr) {
        inputs.inherited = settings.launch->environment;
        inputs.overrides = settings.launch->honouredNames();
        std::sort(inputs.overrides.begin(), inputs.overrides.end());
    }
    return ChildEnvironment::make(inputs);
}

}  // namespace

// --- Texts ------------------------------------------------------------------------

std::string DiagnosticsSources::summary(const CommandResult& result) {
    if (result.launchError) return "could not start: " + *result.launchError;
    if (result.timedOut) return "timed out";
    if (result.status == 0) return "ok";
    return "exit " + std::to_string(result.status);
}

std::string DiagnosticsSources::describe(const CommandResult& result,
                                         std::optional<std::string_view> tool) {
    // "could not start: No such file or directory" alone leaves the reader guessing
    // which program was missing.
    std::string text = result.launchError && tool
                           ? std::string(*tool) + " could not start: " + *result.launchError + "\n"
                           : summary(result) + "\n";
    if (!result.standardOutput.empty()) text += "\n--- stdout ---\n" + result.stdoutText();
    if (!result.standardError.empty()) text += "\n--- stderr ---\n" + result.stderrText();
    return text;
}

std::string DiagnosticsSources::commandText(const CommandResult& result,
                                            std::optional<std::string_view> tool) {
    return result.succeeded() ? result.stdoutText() : describe(result, tool);
}

std::string DiagnosticsSources::jsonError(std::string_view message) {
    try {
        json object = json::object();
        object["error"] = repairUtf8(message);
        const std::string compact = object.dump(-1, ' ', /*ensure_ascii=*/false);
        // A "/" can only stand inside a string here, where "\/" means the same.
        std::string text;
        text.reserve(compact.size() + 8);
        for (const char c : compact) {
            if (c == '/') text += '\\';
            text += c;
        }
        return text;
    } catch (...) {
        return "{}";
    }
}

// --- Pure parts -------------------------------------------------------------------

SourceOutcome DiagnosticsSources::notRunning() {
    return SourceOutcome{std::string(kNotRunningText), "not running", std::nullopt};
}

std::optional<std::string> DiagnosticsSources::healthAddress(const Url& appURL) {
    GError* error = nullptr;
    gchar* resolved = g_uri_resolve_relative(appURL.absoluteString().c_str(), "/api/health",
                                             G_URI_FLAGS_NONE, &error);
    if (resolved == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string address(resolved);
    g_free(resolved);
    return address;
}

std::optional<std::int64_t> DiagnosticsSources::healthSchemaVersion(std::string_view body) {
    const json object = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;
    const auto db = object.find("db");
    if (db == object.end() || !db->is_object()) return std::nullopt;
    const auto version = db->find("schemaVersion");
    if (version == db->end()) return std::nullopt;
    if (version->is_number_integer() && !version->is_number_unsigned()) {
        return version->get<std::int64_t>();
    }
    if (version->is_number_unsigned()) {
        const auto number = version->get<std::uint64_t>();
        if (std::in_range<std::int64_t>(number)) return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::int64_t> DiagnosticsSources::parseSchemaVersion(std::string_view output) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = output.find_first_not_of(blanks);
    if (first == std::string_view::npos) return std::nullopt;
    output = output.substr(first, output.find_last_not_of(blanks) - first + 1);
    // from_chars takes a "-" but not a "+", and a sign alone is no number.
    if (output.front() == '+') {
        output.remove_prefix(1);
        if (output.empty() || output.front() == '+' || output.front() == '-') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(output.data(), output.data() + output.size(), value);
    if (error != std::errc() || end != output.data() + output.size()) return std::nullopt;
    return value;
}

std::vector<fs::path> DiagnosticsSources::adbCandidates(const fs::path& home) {
    std::vector<fs::path> candidates;
    if (!home.empty()) {
        if (auto sdk = ChildEnvironment::detectAndroidSdk(home.string())) {
            candidates.push_back(*sdk / "platform-tools" / "adb");
        }
    }
    candidates.emplace_back("/opt/homebrew/bin/adb");
    candidates.emplace_back("/usr/local/bin/adb");
    candidates.emplace_back("/usr/bin/adb");
    return candidates;
}

DiagnosticsSources::Settings DiagnosticsSources::Settings::live() {
    Settings settings;
    settings.home = userHomeDirectory();
    settings.temporaryFolder = userTemporaryDirectory();
    settings.bundle = &mainBundle();
    settings.launch = &LaunchEnvironment::live();
    return settings;
}

// --- The sources ------------------------------------------------------------------

asio::awaitable<SourceOutcome> DiagnosticsSources::fetchHealth(std::optional<Url> appURL,
                                                               Settings settings) {
    std::optional<std::string> address;
    if (appURL) address = healthAddress(*appURL);
    if (!address) co_return notRunning();
    auto request =
        asyncRequestHealth(std::move(*address), settings.healthLimit, asio::use_awaitable);
    co_return co_await std::move(request);
}

asio::awaitable<CommandResult> DiagnosticsSources::runDoctor(Paths paths, int port,
                                                             Settings settings) {
    // The environment is built on the blocking pool too: it reads the bundle's
    // property list and the file system.
    auto job = [paths = std::move(paths), port, settings = std::move(settings)] {
        const EnvironmentMap environment = setupCheckEnvironment(paths, port, settings);
        return CommandRunner::runBlocking(paths.python,
                                          {"-m", "halcyra.setup", "--check", "--json"}, environment,
                                          settings.temporaryFolder, settings.setupCheckLimit);
    };
    return onBlockingPool(std::move(job));
}

asio::awaitable<CommandResult> DiagnosticsSources::listSimulators(Settings settings) {
    auto job = [xcrun = std::move(settings.xcrun), limit = settings.simulatorsLimit] {
        return CommandRunner::runBlocking(xcrun,
                                          {"simctl", "list", "devices", "available", "--json"},
                                          std::nullopt, std::nullopt, limit);
    };
    return onBlockingPool(std::move(job));
}

asio::awaitable<SourceOutcome> DiagnosticsSources::listPhones(fs::path scratchFolder,
                                                              Settings settings) {
    auto job = [scratch = std::move(scratchFolder) / "devicectl.json",
                xcrun = std::move(settings.xcrun), limit = settings.phonesLimit] {
        // A file left from an earlier run would otherwise pass for this run's
        // answer when the tool writes none.
        std::error_code ignored;
        fs::remove(scratch, ignored);
        const CommandResult result = CommandRunner::runBlocking(
            xcrun, {"devicectl", "list", "devices", "--quiet", "--json-output", scratch.string()},
            std::nullopt, std::nullopt, limit);
        SourceOutcome outcome;
        const auto written = readWholeFile(scratch);
        outcome.text =
            written && !written->empty() ? repairUtf8(*written) : describe(result, xcrun.string());
        outcome.status = summary(result);
        return outcome;
    };
    return onBlockingPool(std::move(job));
}

asio::awaitable<SourceOutcome> DiagnosticsSources::listAndroid(Settings settings) {
    auto job = [settings = std::move(settings)] {
        const auto candidates = settings.adbCandidates.value_or(adbCandidates(settings.home));
        const auto adb = std::find_if(candidates.begin(), candidates.end(), isExecutableFile);
        if (adb == candidates.end()) {
            return SourceOutcome{"adb not found (no Android SDK at ~/Android/Sdk)\n",
                                 "adb not found", std::nullopt};
        }
        const CommandResult result = CommandRunner::runBlocking(
            *adb, {"devices", "-l"}, std::nullopt, std::nullopt, settings.androidLimit);
        return SourceOutcome{commandText(result, adb->string()), summary(result), std::nullopt};
    };
    return onBlockingPool(std::move(job));
}

asio::awaitable<std::optional<std::int64_t>> DiagnosticsSources::readSchemaVersion(
    fs::path home, Settings settings) {
    auto job = [home = std::move(home), sqlite3 = std::move(settings.sqlite3),
                limit = settings.schemaLimit]() -> std::optional<std::int64_t> {
        std::error_code error;
        // Absolute, so that the path can never be read as one of sqlite3's options.
        const fs::path database = fs::absolute(home / "halcyra.sqlite", error);
        if (error || !fs::exists(database, error)) return std::nullopt;
        // "-init /dev/null" keeps the user's ~/.sqliterc out: it could turn on
        // headers or another output mode and so hide the number.
        const CommandResult result =
            CommandRunner::runBlocking(sqlite3,
                                       {"-readonly", "-init", "/dev/null", database.string(),
                                        "SELECT MAX(version) FROM schema_migrations;"},
                                       std::nullopt, std::nullopt, limit);
        return parseSchemaVersion(result.stdoutText());
    };
    return onBlockingPool(std::move(job));
}

asio::awaitable<DiagnosticsCollection> DiagnosticsSources::collect(std::optional<Url> appURL,
                                                                   Paths paths, int port,
                                                                   fs::path scratchFolder,
                                                                   Settings settings) {
    using namespace asio::experimental::awaitable_operators;
    auto health = fetchHealth(std::move(appURL), settings);
    auto doctor = runDoctor(std::move(paths), port, settings);
    auto simulators = listSimulators(settings);
    auto phones = listPhones(std::move(scratchFolder), settings);
    auto android = listAndroid(std::move(settings));
    // Each awaitable starts as its own child coroutine; none throws, so none cuts
    // the others short.
    auto all = std::move(health) && std::move(doctor) && std::move(simulators) &&
               std::move(phones) && std::move(android);
    auto results = co_await std::move(all);
    DiagnosticsCollection collection;
    collection.health = std::move(std::get<0>(results));
    collection.setupCheck = std::move(std::get<1>(results));
    collection.simulators = std::move(std::get<2>(results));
    collection.phones = std::move(std::get<3>(results));
    collection.android = std::move(std::get<4>(results));
    co_return collection;
}

}  // namespace halcyra

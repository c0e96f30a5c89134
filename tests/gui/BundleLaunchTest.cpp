// Runs the assembled Halcyra.app from the build folder as a person would, on the
// test's virtual display, and checks what it leaves in its data folder.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "core/base/RandomUuid.h"
#include "core/base/WorkFolder.h"
#include "core/platform/Bundle.h"
#include "core/supervision/ChildEnvironment.h"
#include "core/supervision/ProcessFacts.h"
#include "support/Processes.h"
#include "support/SupervisorFixture.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

const fs::path kApp = fs::path(HALCYRA_BUILD_DIR) / "Halcyra.app";

// The shell is a GTK program: it needs the test's display whatever else its
// environment holds.
std::vector<std::string> withDisplay(std::vector<std::string> environment) {
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
        if (const char* value = g_getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    return environment;
}

// Ends a shell a failed assertion left running the orderly way (SIGTERM, so that it
// stops its children), and only then the hard way.
struct RunningShell {
    GPid pid = 0;
    bool reaped = false;
    ~RunningShell() {
        if (pid <= 0 || reaped) return;
        ::kill(pid, SIGTERM);
        if (test::reap(pid, std::chrono::seconds(30)) == -1) {
            ::kill(pid, SIGKILL);
            test::reap(pid);
        }
    }
};

// Every process below `pid`, each with its start time.
std::vector<ProcessFacts> descendants(std::int32_t pid) {
    std::vector<ProcessFacts> found;
    for (auto child : ProcessInspector::children(pid)) {
        if (auto facts = ProcessInspector::facts(child)) found.push_back(*facts);
        auto below = descendants(child);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

// Runs the bundle's executable with exactly the given environment until it has
// started its supervisor (as `log` shows) and `alsoWaitFor` (when given) holds, then
// sends SIGTERM and returns its exit status (-1 when it did not exit by itself within
// the limit).
int runShell(const std::vector<std::string>& givenEnvironment, const fs::path& log,
             int signal = SIGTERM, const std::function<bool()>& alsoWaitFor = {}) {
    const auto environment = withDisplay(givenEnvironment);
    std::vector<gchar*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<gchar*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string exe = (kApp / "Contents/MacOS/Halcyra").string();
    gchar* argv[] = {exe.data(), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                       &pid, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    // The supervisor's first line comes after the signal handlers are installed; a
    // SIGTERM before that would end the shell the default way (nothing to stop yet).
    test::eventually([&] { return test::readFile(log).find("] app pid ") != std::string::npos; });
    if (alsoWaitFor) EXPECT_TRUE(test::eventually(alsoWaitFor, std::chrono::seconds(60)));
    ::kill(pid, signal);
    const int status = test::reap(pid, std::chrono::seconds(30));
    if (status == -1) {
        ::kill(pid, SIGKILL);
        test::reap(pid);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> logTexts(const fs::path& log) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$)");
    std::vector<std::string> texts;
    std::istringstream in(test::readFile(log));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(line, match, stamp)) << line;
        texts.push_back(match[1]);
    }
    return texts;
}

TEST(BundleLaunch, InfoDictionaryCarriesVersionBuildAndReleaseFlag) {
    AppBundle bundle(kApp);
    ASSERT_TRUE(fs::is_regular_file(kApp / "Contents/MacOS/Halcyra"));
    EXPECT_EQ(bundle.resourcesPath(), kApp / "Contents/Resources");
    EXPECT_THAT(ChildEnvironment::bundleVersion(bundle),
                ::testing::Optional(::testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+")));
    EXPECT_THAT(ChildEnvironment::bundleBuildNumber(bundle),
                ::testing::Optional(::testing::MatchesRegex("[0-9]+")));
    const auto build = ChildEnvironment::bundleBuild(bundle);
    EXPECT_THAT(build.builtAt, ::testing::Optional(::testing::MatchesRegex(
                                   "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
    if (fs::exists(fs::path(HALCYRA_SOURCE_DIR) / ".git")) {
        EXPECT_THAT(build.sha, ::testing::Optional(::testing::MatchesRegex("[0-9a-f]{40}")));
    }
    const auto info = bundle.infoDictionary();
    ASSERT_TRUE(info.contains("HalcyraRelease"));
    EXPECT_TRUE(info.at("HalcyraRelease").is_boolean());
#ifdef NDEBUG
    EXPECT_TRUE(ChildEnvironment::bundleIsRelease(bundle));
#else
    EXPECT_FALSE(ChildEnvironment::bundleIsRelease(bundle));
#endif
}

TEST(BundleLaunch, WritesTheLaunchReportIntoTheDataFolder) {
    test::TempDir dir;
    const auto home = dir / "xdg/Halcyra";
    // The runtimes are missing, so the children fail to start; the report is still written
    // and SIGTERM still ends the shell in order.
    ASSERT_EQ(runShell({"HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "xdg").string(),
                        "HALCYRA_PYTHON="},
                       home / "logs/app.log"),
              0);
    const auto texts = logTexts(home / "logs/app.log");
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "data folder: " + home.string() + " (default)");
    EXPECT_EQ(texts.back(), "exit(0) on the main thread");
}

TEST(BundleLaunch, SigintFromATerminalQuitsInOrderUnderItsOwnName) {
    test::TempDir dir;
    const auto home = dir / "xdg/Halcyra";
    ASSERT_EQ(runShell({"HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "xdg").string(),
                        "HALCYRA_PORT=" + std::to_string(test::freePortForTest())},
                       home / "logs/app.log", SIGINT),
              0);
    const auto texts = logTexts(home / "logs/app.log");
    EXPECT_THAT(texts, ::testing::Contains(::testing::StartsWith("SIGINT: quit requested;")));
    EXPECT_THAT(texts,
                ::testing::Contains(::testing::MatchesRegex("SIGINT: (stopped|forced); exiting")));
    EXPECT_EQ(texts.back(), "exit(0) on the main thread");
}

// Two shells of one user share the temporary folder: a start removes the work
// folders a shell that was killed left there, and not those another shell still uses.
TEST(BundleLaunch, StartRemovesWorkFoldersEndedShellsLeftButNotOnesInUse) {
    test::TempDir dir;
    const auto home = dir / "xdg/Halcyra";
    const auto temporary = dir / "tmp";
    const auto left = temporary / ("halcyra-diagnostics-" + randomUuid());
    fs::create_directories(left / "Halcyra-Diagnostics-2026-03-01-1405/logs");
    test::writeFile(left / "Halcyra-Diagnostics-2026-03-01-1405/logs/app.log", "redacted\n");
    // This test process stands for a second shell in the middle of an upload.
    const WorkFolder inUse(temporary / ("halcyra-upload-" + randomUuid()));
    ASSERT_TRUE(fs::is_directory(inUse.path()));

    EXPECT_EQ(runShell({"HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "xdg").string(),
                        "TMPDIR=" + temporary.string(),
                        "HALCYRA_PORT=" + std::to_string(test::freePortForTest())},
                       home / "logs/app.log", SIGTERM, [&] { return !fs::exists(left); }),
              0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::is_directory(inUse.path()));
    EXPECT_THAT(logTexts(home / "logs/app.log"),
                ::testing::Contains("removed the leftover work folder " + left.string()));
}

TEST(BundleLaunch, ReportsOverridesAsThisConfigurationTreatsThem) {
    test::TempDir dir;
    const auto overridden = dir / "override-home";
#ifdef NDEBUG
    const auto log = dir / ".local/share/Halcyra/logs/app.log";
#else
    const auto log = overridden / "logs/app.log";
#endif
    ASSERT_EQ(runShell({"HOME=" + dir.path().string(), "HALCYRA_HOME=" + overridden.string(),
                        "HALCYRA_NODE=/opt/node"},
                       log),
              0);
    // The report comes first; the start and the quit follow it.
    auto texts = logTexts(log);
    ASSERT_GE(texts.size(), 3u);
#ifdef NDEBUG
    // A release build ignores both and keeps its default data folder.
    const auto home = dir / ".local/share/Halcyra";
    EXPECT_THAT(
        std::vector(texts.begin(), texts.begin() + 2),
        ::testing::ElementsAre("ignored HALCYRA_HOME, HALCYRA_NODE from the launch environment "
                               "(this is a release build and HalcyraDeveloperOverrides is off)",
                               "data folder: " + home.string() + " (default)"));
#else
    EXPECT_THAT(std::vector(texts.begin(), texts.begin() + 3),
                ::testing::ElementsAre(
                    "developer override HALCYRA_HOME=" + overridden.string() + " honoured",
                    "developer override HALCYRA_NODE=/opt/node honoured",
                    "data folder: " + overridden.string() + " (HALCYRA_HOME override)"));
#endif
}

}  // namespace
}  // namespace halcyra

namespace halcyra {
namespace {

TEST(BundleLaunch, SigtermStopsTheChildrenAndExitsWithStatusZero) {
    test::TempDir dir;
    // The default data folder under a home of the test's own: the same in either
    // configuration (a release build ignores HALCYRA_HOME).
    const auto home = dir / "xdg/Halcyra";
    const int port = test::freePortForTest();
    std::string exe = (kApp / "Contents/MacOS/Halcyra").string();
    std::vector<std::string> environment =
        withDisplay({"HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "xdg").string(),
                     "HALCYRA_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"});
    std::vector<gchar*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    gchar* argv[] = {exe.data(), nullptr};
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, envp.data(),
                              GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                              nullptr, nullptr, &pid, nullptr));
    RunningShell shell{pid};
    // Ready, with the worker started after it.
    ASSERT_TRUE(test::eventually([&] { return !test::readFile(home / "logs/worker.log").empty(); },
                                 std::chrono::seconds(60)));
    const auto record = test::readFile(home / "run/web-server.json");
    ASSERT_FALSE(record.empty());
    const auto webPid = nlohmann::json::parse(record).at("pid").get<int>();
    // The web server, the worker and WebKit's own helper processes.
    const auto below = descendants(pid);
    EXPECT_GE(below.size(), 2u);

    ::kill(pid, SIGTERM);
    const int status = test::reap(pid, std::chrono::seconds(30));
    shell.reaped = status != -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto texts = logTexts(home / "logs/app.log");
    EXPECT_THAT(texts, ::testing::Contains("SIGTERM: stopped; exiting"));
    EXPECT_EQ(texts.back(), "exit(0) on the main thread");
    EXPECT_FALSE(fs::exists(home / "run/web-server.json"));
    EXPECT_FALSE(ProcessInspector::facts(webPid).has_value());
    // Nothing the shell started outlives it.
    EXPECT_TRUE(test::eventually([&] {
        return std::none_of(below.begin(), below.end(), [](const ProcessFacts& facts) {
            return ProcessInspector::isSameLiveProcess(facts.pid, facts.startTime);
        });
    })) << "still running: "
        << below.size() << " descendants recorded";
}

}  // namespace
}  // namespace halcyra

// Runs the assembled Halcyra.app from the build folder as a person would and
// checks what it leaves in its data folder.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/platform/Bundle.h"
#include "core/supervision/ChildEnvironment.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// Fixed when the test is compiled, so the bundle must already be assembled in that build folder
// when the tests run.
const fs::path kApp = fs::path(HALCYRA_BUILD_DIR) / "Halcyra.app";

// Runs the bundle's executable with exactly the given environment; returns its exit status.
int runShell(const std::vector<std::string>& environment) {
    // The array borrows the strings' buffers, which stay valid because the spawn below is
    // synchronous. GLib needs the closing null to find the end.
    std::vector<gchar*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<gchar*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string exe = (kApp / "Contents/MacOS/Halcyra").string();
    gchar* argv[] = {exe.data(), nullptr};
    gint status = -1;
    GError* error = nullptr;
    // Returns only after the application has exited, so each launch here has to end by itself. On
    // Unix the status is a wait status, not the bare exit code: exit code 1 arrives as 256, so
    // compare it only with zero.
    if (!g_spawn_sync(nullptr, argv, envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                      nullptr, &status, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    return status;
}

std::vector<std::string> logTexts(const fs::path& log) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$)");
    std::vector<std::string> texts;
    std::istringstream in(test::readFile(log));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // Stricter than a plain reader: a line without a time stamp fails the test. The loop still
        // goes on and adds an empty text for that line, so the remaining lines are checked too.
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
    // The commit is only demanded when the sources are a git checkout, as a source tree without
    // one has no commit to record.
    if (fs::exists(fs::path(HALCYRA_SOURCE_DIR) / ".git")) {
        EXPECT_THAT(build.sha, ::testing::Optional(::testing::MatchesRegex("[0-9a-f]{40}")));
    }
    const auto info = bundle.infoDictionary();
    // Asserted, not merely expected, because the lookup on the next line needs the key to be
    // there.
    ASSERT_TRUE(info.contains("HalcyraRelease"));
    EXPECT_TRUE(info.at("HalcyraRelease").is_boolean());
#ifdef NDEBUG
    // NDEBUG is that of the test's own compilation, so the test and the bundle must be built in
    // the same configuration for this to hold.
    EXPECT_TRUE(ChildEnvironment::bundleIsRelease(bundle));
#else
    EXPECT_FALSE(ChildEnvironment::bundleIsRelease(bundle));
#endif
}

TEST(BundleLaunch, WritesTheLaunchReportIntoTheDataFolder) {
    test::TempDir dir;
    ASSERT_EQ(runShell({"HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "xdg").string(),
                        "HALCYRA_PYTHON="}),
              0);
    // HOME and XDG_DATA_HOME point to different places on purpose: the log is found only if the
    // application prefers the XDG folder. The match is exact, so any additional line in the log
    // fails the test.
    const auto home = dir / "xdg/Halcyra";
    EXPECT_THAT(logTexts(home / "logs/app.log"),
                ::testing::ElementsAre("data folder: " + home.string() + " (default)"));
}

TEST(BundleLaunch, ReportsOverridesAsThisConfigurationTreatsThem) {
    test::TempDir dir;
    const auto overridden = dir / "override-home";
    // XDG_DATA_HOME is left out here, so the default data folder falls back to .local/share under
    // HOME. The test does not create /opt/node; only the report about it is checked.
    ASSERT_EQ(runShell({"HOME=" + dir.path().string(), "HALCYRA_HOME=" + overridden.string(),
                        "HALCYRA_NODE=/opt/node"}),
              0);
#ifdef NDEBUG
    // A release build ignores both and keeps its default data folder.
    const auto home = dir / ".local/share/Halcyra";
    // Both ignored names share a single line, which comes before the data folder line; ElementsAre
    // checks the order as well as the wording.
    EXPECT_THAT(
        logTexts(home / "logs/app.log"),
        ::testing::ElementsAre("ignored HALCYRA_HOME, HALCYRA_NODE from the launch environment "
                               "(this is a release build and HalcyraDeveloperOverrides is off)",
                               "data folder: " + home.string() + " (default)"));
#else
    // Here each honoured override has a line of its own, and the log itself lies in the overridden
    // folder, which shows that the override was applied and not just reported.
    EXPECT_THAT(logTexts(overridden / "logs/app.log"),
                ::testing::ElementsAre(
                    "developer override HALCYRA_HOME=" + overridden.string() + " honoured",
                    "developer override HALCYRA_NODE=/opt/node honoured",
                    "data folder: " + overridden.string() + " (HALCYRA_HOME override)"));
#endif
}

}  // namespace
}  // namespace halcyra

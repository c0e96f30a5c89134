/*
 * Checks which variables ChildEnvironment::make() gives to child processes, and how some of its
 * inputs are read from a bundle or found on disk. The tests fill an Inputs value, mostly from
 * baseInputs(), change a few fields and inspect the resulting map. The bundle readers yield no
 * value for a key of the wrong JSON type, and make() leaves out optional entries whose value is
 * missing or empty. SDK detection runs against a temporary home folder.
 */
#include "core/supervision/ChildEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/UserAccount.h"
#include "core/platform/testing/FakeBundle.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;

// Keeps empty parts, so the result has one more element than there are separators: "a::b" gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        // When no separator is left, end is npos and the length is far larger than the remainder;
        // substr() cuts it to what is there, which yields the last part.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// Returned by value, so each test alters its own copy. Both locations come from the variable map,
// and the expected paths under /app/Resources and /data/Halcyra follow from them.
ChildEnvironment::Inputs baseInputs() {
    ChildEnvironment::Inputs in{
        Paths({{"HALCYRA_RESOURCES", "/app/Resources"}, {"HALCYRA_HOME", "/data/Halcyra"}},
              std::nullopt)};
    in.port = 31100;
    in.parentPid = 4242;
    return in;
}

TEST(ChildEnvironment, MinimalEnvironmentHasExactlyTheAlwaysPresentEntries) {
    // The home folder, login name and temporary folder belong to the account running the test, so
    // the expected values are asked from the same functions instead of being written out.
    const auto home = userHomeDirectory().string();
    auto in = baseInputs();
    // Whatever the shell itself was started with stays out.
    in.inherited = {{"ANDROID_HOME", "/sdk"},         {"NODE_OPTIONS", "--inspect"},
                    {"PYTHONPATH", "/evil"},          {"PYTHONHOME", "/x"},
                    {"HALCYRA_WORKFLOW_PAIRING", ""}, {"LD_PRELOAD", "/x.so"}};
    // The pairing variable is one that make() does pass on when it has a value; here it is empty
    // and must be left out like the rest.
    const auto env = ChildEnvironment::make(in);

    const EnvironmentMap expected{
        {"HOME", home},
        {"USER", userLoginName()},
        {"TMPDIR", userTemporaryDirectory().string()},
        {"PATH", "/app/Resources/python/bin:/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:" + home +
                     "/.local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/app/Resources/node-bin"},
        {"HALCYRA_HOME", "/data/Halcyra"},
        {"HALCYRA_DB_DIR", "/data/Halcyra/db"},
        {"HALCYRA_APP_RESOURCES", "/app/Resources"},
        {"HALCYRA_PYTHON", "/app/Resources/python/bin/python"},
        {"HALCYRA_MCP_CONFIG", "/data/Halcyra/mcp.json"},
        {"PORT", "31100"},
        {"HOSTNAME", "127.0.0.1"},
        {"QA_SITE_URL", "http://127.0.0.1:31100"},
        {"NODE_ENV", "production"},
        {"HALCYRA_PARENT_PID", "4242"},
        {"LANG", "en_US.UTF-8"},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONFAULTHANDLER", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
    };
    // Comparing whole maps makes an unexpected extra variable fail the test, not just a missing or
    // wrong one.
    EXPECT_EQ(env, expected);
    // Eight separators give nine entries, provided the home path itself contains no colon.
    EXPECT_EQ(split(env.at("PATH"), ':').size(), 9u);
}

TEST(ChildEnvironment, AndroidSdkAddsTenthPathEntryAndItsVariables) {
    auto in = baseInputs();
    in.androidSdk = fs::path("/home/qa/Android/Sdk");
    const auto env = ChildEnvironment::make(in);
    const auto entries = split(env.at("PATH"), ':');
    // An assertion rather than an expectation, because the lines below index up to 9. The SDK
    // tools come last, so a program of the same name in an earlier folder is found first.
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[8], "/app/Resources/node-bin");
    EXPECT_EQ(entries[9], "/home/qa/Android/Sdk/platform-tools");
    EXPECT_EQ(env.at("ANDROID_HOME"), "/home/qa/Android/Sdk");
    EXPECT_EQ(env.at("ANDROID_SDK_ROOT"), "/home/qa/Android/Sdk");
}

TEST(ChildEnvironment, ConditionalEntriesAppearOnlyWithNonEmptyValues) {
    auto in = baseInputs();
    in.appVersion = "1.4.0";
    // Three forms of "nothing to say" are covered: an empty build number, a missing build time and
    // an empty service URL. None of them may produce a variable with an empty value.
    in.appBuildNumber = "";
    in.appBuild = {"abc123", std::nullopt};
    in.serviceURL = "";
    in.release = true;
    in.overrides = {"HALCYRA_HOME", "HALCYRA_PYTHON"};
    in.inherited = {{"HALCYRA_WORKFLOW_PAIRING", "pair-7"}};
    const auto env = ChildEnvironment::make(in);

    EXPECT_EQ(env.at("HALCYRA_APP_VERSION"), "1.4.0");
    EXPECT_EQ(env.at("HALCYRA_APP_BUILD"), "abc123");
    EXPECT_EQ(env.at("HALCYRA_RELEASE"), "1");
    EXPECT_EQ(env.at("HALCYRA_DEV_OVERRIDES"), "HALCYRA_HOME,HALCYRA_PYTHON");
    EXPECT_EQ(env.at("HALCYRA_WORKFLOW_PAIRING"), "pair-7");
    for (const char* absent : {"HALCYRA_APP_BUILD_NUMBER", "HALCYRA_APP_BUILT_AT",
                               "HALCYRA_SERVICE_URL", "ANDROID_HOME", "ANDROID_SDK_ROOT"}) {
        EXPECT_THAT(env, Not(Contains(Key(absent)))) << absent;
    }
    // Turning the flag off removes the variable altogether; it is not written as "0", which a
    // child testing for mere presence would take as set.
    in.release = false;
    EXPECT_THAT(ChildEnvironment::make(in), Not(Contains(Key("HALCYRA_RELEASE"))));
}

TEST(ChildEnvironment, OverriddenLocationsReachTheChildren) {
    // Here the variable map names no resources folder. The list of override names is a separate
    // input, which make() joins with commas.
    ChildEnvironment::Inputs in{Paths(
        {{"HALCYRA_HOME", "/dev/home"}, {"HALCYRA_PYTHON", "/py/bin/python3"}}, fs::path("/r"))};
    in.overrides = {"HALCYRA_HOME", "HALCYRA_PYTHON"};
    const auto env = ChildEnvironment::make(in);
    EXPECT_EQ(env.at("HALCYRA_HOME"), "/dev/home");
    EXPECT_EQ(env.at("HALCYRA_PYTHON"), "/py/bin/python3");
    EXPECT_EQ(env.at("HALCYRA_DEV_OVERRIDES"), "HALCYRA_HOME,HALCYRA_PYTHON");
}

TEST(ChildEnvironment, BundleKeysReadOnlyWithTheirOwnTypes) {
    // Several values have the wrong type on purpose. The number 17 and the boolean true are not
    // converted to text, and the text "true" does not count as the boolean true.
    testing::FakeBundle bundle(nlohmann::json{{"CFBundleShortVersionString", "2.0"},
                                              {"CFBundleVersion", 17},
                                              {"HalcyraGitSHA", "deadbeef"},
                                              {"HalcyraBuiltAt", true},
                                              {"HalcyraServiceURL", " \thttps://svc.example/ \t"},
                                              {"HalcyraRelease", "true"}});
    EXPECT_EQ(ChildEnvironment::bundleVersion(bundle), "2.0");
    EXPECT_EQ(ChildEnvironment::bundleBuildNumber(bundle), std::nullopt);
    EXPECT_EQ(ChildEnvironment::bundleBuild(bundle), (BuildDescription{"deadbeef", std::nullopt}));
    EXPECT_EQ(ChildEnvironment::bundleServiceURL(bundle), "https://svc.example/");
    EXPECT_FALSE(ChildEnvironment::bundleIsRelease(bundle));

    // Replaces the whole dictionary, so the keys set above are gone.
    bundle.info_ = {{"HalcyraRelease", true}, {"HalcyraServiceURL", "\n x \n"}};
    EXPECT_TRUE(ChildEnvironment::bundleIsRelease(bundle));
    // Only spaces and tabs are trimmed.
    EXPECT_EQ(ChildEnvironment::bundleServiceURL(bundle), "\n x \n");

    testing::FakeBundle empty;
    EXPECT_EQ(ChildEnvironment::bundleVersion(empty), std::nullopt);
    EXPECT_EQ(ChildEnvironment::bundleServiceURL(empty), std::nullopt);
    EXPECT_FALSE(ChildEnvironment::bundleIsRelease(empty));
}

TEST(ChildEnvironment, BlankServiceUrlIsEmptyAndLeftOut) {
    testing::FakeBundle bundle(nlohmann::json{{"HalcyraServiceURL", "    "}});
    auto in = baseInputs();
    in.serviceURL = ChildEnvironment::bundleServiceURL(bundle);
    // Four spaces are trimmed to an empty string, which is still a value and differs from the
    // nullopt given for a missing key. make() then drops it.
    EXPECT_EQ(in.serviceURL, "");
    EXPECT_THAT(ChildEnvironment::make(in), Not(Contains(Key("HALCYRA_SERVICE_URL"))));
}

TEST(ChildEnvironment, AndroidSdkDetectedOnlyAsAFolder) {
    test::TempDir home;
    EXPECT_EQ(ChildEnvironment::detectAndroidSdk(home.path().string()), std::nullopt);

    test::writeFile(home / "Android/Sdk", "not a folder");
    EXPECT_EQ(ChildEnvironment::detectAndroidSdk(home.path().string()), std::nullopt);

    // Removes just the file; its parent folder Android stays and can hold the link created below.
    fs::remove(home / "Android/Sdk");
    fs::create_directories(home / "elsewhere/sdk");
    fs::create_directory_symlink(home / "elsewhere/sdk", home / "Android/Sdk");
    // A link to a folder is accepted, and the result is the path of the link itself, not the
    // elsewhere/sdk it points to.
    EXPECT_EQ(ChildEnvironment::detectAndroidSdk(home.path().string()), home / "Android/Sdk");
}

}  // namespace
}  // namespace halcyra

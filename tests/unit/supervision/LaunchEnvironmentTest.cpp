/*
 * Builds LaunchEnvironment records from small variable maps and checks how they separate developer
 * overrides from everything else. The constructor takes the inherited map and the developer flag;
 * an override then counts as honoured or ignored, or vanishes because it is empty, and
 * `environment` holds what is left to pass on. logLines, notice and devURL report on that outcome,
 * with the data folder to name handed in by the caller. scrubProcessEnvironment is the one call
 * here that changes something outside the record, namely the process environment given to it.
 */
#include "core/supervision/LaunchEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/platform/testing/FakeProcessEnvironment.h"
#include "core/platform/testing/FakeUserDefaults.h"

namespace halcyra {
namespace {

using ::testing::ElementsAre;

const std::filesystem::path kHome = "/home/qa/.local/share/Halcyra";

TEST(LaunchEnvironment, ReleaseBuildIgnoresOverridesReportsThemAndScrubsThem) {
    // The two overrides stand in reverse order, so the expected lists below also pin alphabetical
    // order. PATH is an ordinary variable and has to survive both in the filtered copy and in the
    // scrubbed process.
    const EnvironmentMap inherited{
        {"HALCYRA_NODE", "/opt/node"}, {"HALCYRA_HOME", "/tmp/h"}, {"PATH", "/usr/bin"}};
    LaunchEnvironment launch(inherited, /*developerMode=*/false);

    EXPECT_EQ(launch.ignored, (std::vector<std::string>{"HALCYRA_HOME", "HALCYRA_NODE"}));
    EXPECT_TRUE(launch.honoured.empty());
    EXPECT_EQ(launch.environment, (EnvironmentMap{{"PATH", "/usr/bin"}}));
    // The folder shown is the argument, and its label stays "(default)" because the inherited
    // HALCYRA_HOME=/tmp/h was ignored.
    EXPECT_THAT(launch.logLines(kHome),
                ElementsAre("ignored HALCYRA_HOME, HALCYRA_NODE from the launch environment (this "
                            "is a release build and HalcyraDeveloperOverrides is off)",
                            "data folder: /home/qa/.local/share/Halcyra (default)"));
    EXPECT_EQ(launch.notice(kHome), std::nullopt);

    testing::FakeProcessEnvironment process(inherited);
    // Acts on the process environment, a separate object from `launch.environment`; a correct
    // filtered copy says nothing about this one.
    launch.scrubProcessEnvironment(process);
    EXPECT_EQ(process.snapshot(), (EnvironmentMap{{"PATH", "/usr/bin"}}));
    // The record keeps naming what it scrubbed.
    EXPECT_EQ(launch.ignored.size(), 2u);
}

TEST(LaunchEnvironment, EmptyOverrideIsDroppedInEveryModeAndNamedNowhere) {
    for (bool developerMode : {false, true}) {
        SCOPED_TRACE(developerMode);
        // Both values are empty, yet just HALCYRA_PYTHON goes, because it is an override.
        // HALCYRA_PORT shares the prefix but is an ordinary variable, so matching on the prefix
        // alone would wrongly drop it.
        LaunchEnvironment launch({{"HALCYRA_PYTHON", ""}, {"HALCYRA_PORT", ""}}, developerMode);
        EXPECT_EQ(launch.environment, (EnvironmentMap{{"HALCYRA_PORT", ""}}));
        EXPECT_TRUE(launch.ignored.empty());
        EXPECT_TRUE(launch.honoured.empty());
        EXPECT_THAT(launch.logLines(kHome),
                    ElementsAre("data folder: /home/qa/.local/share/Halcyra (default)"));
        EXPECT_EQ(launch.notice(kHome), std::nullopt);
    }
}

TEST(LaunchEnvironment, DeveloperModeHonoursAndReportsEachOverride) {
    LaunchEnvironment launch({{"HALCYRA_HOME", "/data/h"}, {"HALCYRA_NODE", "/opt/node"}}, true);
    EXPECT_THAT(launch.honouredNames(), ElementsAre("HALCYRA_HOME", "HALCYRA_NODE"));
    EXPECT_EQ(launch.environment.at("HALCYRA_HOME"), "/data/h");
    EXPECT_THAT(launch.logLines("/data/h"),
                ElementsAre("developer override HALCYRA_HOME=/data/h honoured",
                            "developer override HALCYRA_NODE=/opt/node honoured",
                            "data folder: /data/h (HALCYRA_HOME override)"));
}

// `name` becomes part of the generated test name, so it must be unique and free of spaces and
// punctuation. An `expected` of none means that no notice is due.
struct NoticeCase {
    const char* name;
    EnvironmentMap environment;
    std::optional<std::string> expected;
};

class LaunchEnvironmentNotice : public ::testing::TestWithParam<NoticeCase> {};

TEST_P(LaunchEnvironmentNotice, ReadsAsDesigned) {
    LaunchEnvironment launch(GetParam().environment, true);
    // The folder argument is the same in each case, even where HALCYRA_HOME is unset; the sentence
    // then names /data/h without "(HALCYRA_HOME)" after it. A usable HALCYRA_DEV_URL replaces the
    // folder sentence, while an unparseable one is merely listed as also overridden.
    EXPECT_EQ(launch.notice("/data/h"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchEnvironmentNotice,
    ::testing::Values(
        NoticeCase{"nothingHonoured", {{"PATH", "/bin"}}, std::nullopt},
        NoticeCase{"devUrlWinsOverHome",
                   {{"HALCYRA_DEV_URL", "http://127.0.0.1:5173/app"}, {"HALCYRA_HOME", "/data/h"}},
                   "Developer override: Halcyra shows http://127.0.0.1:5173/app (HALCYRA_DEV_URL) "
                   "and starts nothing of its own."},
        NoticeCase{"runtimesWithoutHome",
                   {{"HALCYRA_PYTHON", "/p"}, {"HALCYRA_NODE", "/n"}},
                   "Developer override: Halcyra uses the data folder /data/h. Also overridden: "
                   "HALCYRA_NODE, HALCYRA_PYTHON."},
        NoticeCase{"homeOnly",
                   {{"HALCYRA_HOME", "/data/h"}},
                   "Developer override: Halcyra uses the data folder /data/h (HALCYRA_HOME)."},
        NoticeCase{"unparseableDevUrlFallsBackToDataFolderSentence",
                   {{"HALCYRA_DEV_URL", "not an address"}, {"HALCYRA_HOME", "/data/h"}},
                   "Developer override: Halcyra uses the data folder /data/h (HALCYRA_HOME). Also "
                   "overridden: HALCYRA_DEV_URL."}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(LaunchEnvironment, DevUrlOnlyWhenHonouredAndParseable) {
    EXPECT_EQ(LaunchEnvironment({{"HALCYRA_DEV_URL", "http://127.0.0.1:1/"}}, false).devURL(),
              std::nullopt);
    // Developer mode is on here, so the none comes from the malformed address alone; the check
    // above has a good address and gets none from the mode alone.
    EXPECT_EQ(LaunchEnvironment({{"HALCYRA_DEV_URL", "http ://x"}}, true).devURL(), std::nullopt);
    auto url = LaunchEnvironment({{"HALCYRA_DEV_URL", "http://127.0.0.1:1/"}}, true).devURL();
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->absoluteString(), "http://127.0.0.1:1/");
}

TEST(LaunchEnvironment, OtherVariablesPassThroughInEveryMode) {
    const EnvironmentMap others{{"HALCYRA_PORT", "31200"},
                                {"HALCYRA_WORKFLOW_PAIRING", "abc"},
                                {"HALCYRA_SOMETHING", "x"},
                                {"LANG", "C"}};
    for (bool developerMode : {false, true}) {
        EXPECT_EQ(LaunchEnvironment(others, developerMode).environment, others);
    }
}

TEST(LaunchEnvironment, DeveloperSwitchFollowsBuildThenDefault) {
    testing::FakeUserDefaults defaults;
    // A true build flag is enough with nothing stored. With a false one the stored entry decides,
    // and a missing entry counts as off.
    EXPECT_TRUE(LaunchEnvironment::developerSwitchOn(defaults, true));
    EXPECT_FALSE(LaunchEnvironment::developerSwitchOn(defaults, false));
    defaults.set("HalcyraDeveloperOverrides", true);
    EXPECT_TRUE(LaunchEnvironment::developerSwitchOn(defaults, false));
    defaults.set("HalcyraDeveloperOverrides", false);
    EXPECT_FALSE(LaunchEnvironment::developerSwitchOn(defaults, false));
}

TEST(LaunchEnvironment, BuildConfigurationDecidesDebugFlag) {
#ifdef NDEBUG
    EXPECT_FALSE(LaunchEnvironment::isDebugBuild);
#else
    EXPECT_TRUE(LaunchEnvironment::isDebugBuild);
#endif
}

}  // namespace
}  // namespace halcyra

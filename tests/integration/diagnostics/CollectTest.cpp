/*
 * Runs DiagnosticsSources::collect against shell scripts and a local HTTP server, to check that
 * its sources overlap in time and that each yields a result even when it cannot start. The sources
 * meet through marker files: each creates its own in the markers folder and then polls until every
 * name in kNames is there. The scripts do this in shell and the health handler does it through
 * allStarted(), so both sides must agree on names and folder, and the folder must exist before
 * collect begins.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/diagnostics/DiagnosticsSources.h"
#include "integration/diagnostics/DiagnosticsTestSupport.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Sources = DiagnosticsSources;
using test::quoted;
using test::writeScript;

// The five sources, each of which waits until all five have started. Run one after
// another, the first would give up waiting and report "alone"; only sources that run
// at the same time all report "together". The wait is generous and never reached
// when the sources are concurrent.
class CollectTogether : public ::testing::Test {
protected:
    // Each name must be the one its source really marks: "health" comes from the server's handler,
    // "doctor" and "adb" from the calls to tool(), "simctl" and "devicectl" from the first
    // argument given to xcrun. One mismatch would leave every source waiting until it gives up.
    static constexpr const char* kNames[] = {"health", "doctor", "simctl", "devicectl", "adb"};
    static constexpr auto kGiveUp = 30s;

    fs::path marker(const std::string& name) const { return dir_ / "markers" / name; }

    bool allStarted() const {
        for (const char* name : kNames) {
            if (!fs::exists(marker(name))) return false;
        }
        return true;
    }

    // A tool that marks itself as started and waits for the others. $1 names it when
    // `name` is empty (xcrun serves two sources); $6 is devicectl's scratch file.
    fs::path tool(const std::string& file, const std::string& name) {
        // Each test ends in `&&`, so the chain needs a last command; the `true` after it in the
        // script supplies that.
        std::string all;
        for (const char* each : kNames) all += " [ -e " + quoted(marker(each)) + " ] &&";
        // `$1` stays literal here for the shell to expand, which is why the name is joined on
        // outside the quoted folder.
        const std::string self = name.empty() ? "$1" : name;
        // The script counts rounds instead of reading a clock: 30 s times 20 gives 600 rounds of
        // 0.05 s, about the same patience as the health handler's deadline.
        return writeScript(dir_ / file,
                           "touch " + quoted(dir_ / "markers") + "/" + self +
                               "\n"
                               "i=0\n"
                               "while [ $i -lt " +
                               std::to_string(std::chrono::seconds(kGiveUp).count() * 20) +
                               " ]; do\n"
                               "  if" +
                               all +
                               " true; then\n"
                               "    if [ \"$1\" = devicectl ]; then echo together > \"$6\"; fi\n"
                               "    echo together; exit 0\n"
                               "  fi\n"
                               "  sleep 0.05; i=$((i+1))\n"
                               "done\n"
                               "echo alone; exit 1\n");
    }

    test::TempDir dir_;
};

TEST_F(CollectTogether, AllFiveSourcesRunAtTheSameTime) {
    fs::create_directories(dir_ / "markers");
    fs::create_directories(dir_ / "scratch");
    test::LocalHttpServer server([this](const std::string&) -> std::optional<std::string> {
        test::writeFile(marker("health"), "");
        const auto giveUpAt = std::chrono::steady_clock::now() + kGiveUp;
        while (!allStarted() && std::chrono::steady_clock::now() < giveUpAt) {
            std::this_thread::sleep_for(20ms);
        }
        // The markers are looked at once more after the loop, so one that appeared during the last
        // sleep still counts.
        return test::httpResponse(200, allStarted() ? "together" : "alone", "text/plain");
    });

    Sources::Settings settings;
    settings.xcrun = tool("xcrun", "");
    settings.adbCandidates = {{tool("adb", "adb")}};
    const Paths paths({{"HALCYRA_PYTHON", tool("python", "doctor").string()}}, std::nullopt);

    const auto collected = test::runToEnd(
        Sources::collect(Url::parse(server.base()), paths, 31100, dir_ / "scratch", settings));

    EXPECT_EQ(collected.health.text, "together");
    EXPECT_EQ(collected.health.status, "HTTP 200");
    // `echo` ends its word with a newline, which command output keeps; the HTTP body above was
    // sent without one.
    EXPECT_EQ(Sources::commandText(collected.setupCheck), "together\n");
    EXPECT_EQ(Sources::commandText(collected.simulators), "together\n");
    EXPECT_EQ(collected.phones.text, "together\n");
    EXPECT_EQ(collected.phones.status, "ok");
    EXPECT_EQ(collected.android.text, "together\n");
    EXPECT_EQ(collected.android.status, "ok");
}

TEST_F(CollectTogether, EveryFailureStillGivesAResult) {
    Sources::Settings settings;
    settings.xcrun = dir_ / "missing-xcrun";
    // An empty candidate list leaves no adb to try, so this result does not depend on what the
    // machine has installed.
    settings.adbCandidates = std::vector<fs::path>{};
    const Paths paths({{"HALCYRA_PYTHON", (dir_ / "missing-python").string()}}, std::nullopt);

    const auto collected =
        test::runToEnd(Sources::collect(std::nullopt, paths, 31100, dir_.path(), settings));

    // Without a URL there is no server to ask, and health becomes the fixed "not running" value.
    // The missing programs show up as a launchError where the whole command result is kept, and as
    // status text for the phones.
    EXPECT_EQ(collected.health, Sources::notRunning());
    EXPECT_TRUE(collected.setupCheck.launchError.has_value());
    EXPECT_TRUE(collected.simulators.launchError.has_value());
    EXPECT_THAT(collected.phones.status, ::testing::StartsWith("could not start: "));
    EXPECT_EQ(collected.android.status, "adb not found");
}

}  // namespace
}  // namespace halcyra

#include "core/supervision/MenuStallWatch.h"
#include "support/CaseNames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/platform/testing/ManualClock.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using Duration = MonotonicClock::Duration;

const std::string kStall =
    "a menu has been open for 20.0 s; until it closes GTK may hold back other programs' quit "
    "requests, so a scripted quit can wait (SIGTERM still quits)";

// A line and when it was logged, counted from the test's start.
using test::caseName;
using test::PrintTo;

struct Logged {
    Duration at;
    std::string line;
    bool operator==(const Logged&) const = default;
};

void PrintTo(const Logged& logged, std::ostream* out) {
    *out << std::chrono::duration<double>(logged.at).count() << " s: " << logged.line;
}

enum class Menu { begins, ends };

struct Step {
    Duration at;
    Menu what;
};

struct StallCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<Logged> logged;
};

// A watch with a 20 s threshold over a manual clock and a hand-driven io_context.
class MenuStallWatchTest : public ::testing::Test {
protected:
    asio::io_context context;
    testing::ManualClock clock;
    std::mutex mutex;
    std::vector<Logged> logged;
    MenuStallWatch watch{20s, context.get_executor(),
                         [this](const std::string& line) {
                             std::lock_guard lock(mutex);
                             logged.push_back({clock.now() - clock.start(), line});
                         },
                         clock};

    void drain() { testing::drain(context); }

    // Moves the clock to `at`, letting every alarm due on the way act at its instant.
    void runTo(Duration at) { testing::runTo(context, clock, at); }
};

class MenuPeriods : public MenuStallWatchTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(MenuPeriods, ReportOncePerLongOutermostPeriod) {
    for (const auto& step : GetParam().steps) {
        runTo(step.at);
        step.what == Menu::begins ? watch.began() : watch.ended();
    }
    runTo(120s);
    EXPECT_THAT(logged, ElementsAreArray(GetParam().logged));
}

constexpr auto B = Menu::begins;
constexpr auto E = Menu::ends;

INSTANTIATE_TEST_SUITE_P(
    MenuStallWatch, MenuPeriods,
    ::testing::Values(
        StallCase{"ShortMenuLogsNothing", {{0s, B}, {5s, E}}, {}},
        StallCase{"LongMenuLogsTheStallAndTheClose",
                  {{0s, B}, {31400ms, E}},
                  {{20s, kStall}, {31400ms, "the menu closed after 31.4 s"}}},
        // Depth 1, 2, 1, 0: the submenu's end says nothing, the outermost one does.
        StallCase{"SubmenuClosingAfterTheStall",
                  {{0s, B}, {2s, B}, {25s, E}, {30s, E}},
                  {{20s, kStall}, {30s, "the menu closed after 30.0 s"}}},
        // A submenu opened after the stall starts no check of its own.
        StallCase{"SubmenusAfterTheStallAreNotReportedAgain",
                  {{0s, B}, {2s, B}, {21s, E}, {22s, B}, {45s, E}, {50s, E}},
                  {{20s, kStall}, {50s, "the menu closed after 50.0 s"}}},
        StallCase{"NestedMenusClosedInTimeLogNothing", {{0s, B}, {1s, B}, {2s, E}, {3s, E}}, {}},
        // The first period's check, due at 20 s, finds the second menu open; it must
        // leave it to that menu's own check at 39 s.
        StallCase{"CheckOfAnEarlierMenuIgnoresTheNextOne",
                  {{0s, B}, {19s, E}, {19s, B}, {38900ms, E}},
                  {}},
        StallCase{"NextMenuGetsItsOwnCheck",
                  {{0s, B}, {19s, E}, {19s, B}, {45s, E}},
                  {{39s, kStall}, {45s, "the menu closed after 26.0 s"}}},
        // A menu reported once, closed and opened again is watched afresh.
        StallCase{"EachLongPeriodIsReported",
                  {{0s, B}, {21s, E}, {30s, B}, {55s, E}},
                  {{20s, kStall},
                   {21s, "the menu closed after 21.0 s"},
                   {50s, kStall},
                   {55s, "the menu closed after 25.0 s"}}},
        StallCase{"UnmatchedEndAloneLogsNothing", {{0s, E}}, {}},
        // Had the unmatched end counted, the depth would be off by one for good.
        StallCase{"UnmatchedEndsChangeNothing",
                  {{0s, E}, {1s, B}, {26s, E}, {27s, E}, {30s, B}, {51s, E}},
                  {{21s, kStall},
                   {26s, "the menu closed after 25.0 s"},
                   {50s, kStall},
                   {51s, "the menu closed after 21.0 s"}}}),
    caseName<StallCase>);

TEST_F(MenuStallWatchTest, StallIsReportedAtTheThresholdNotBefore) {
    watch.began();
    runTo(19999ms);
    EXPECT_TRUE(logged.empty());
    runTo(20s);
    EXPECT_EQ(logged.size(), 1u);
}

TEST_F(MenuStallWatchTest, CheckDueAfterTheWatchIsGoneDoesNothing) {
    std::vector<std::string> lines;
    {
        MenuStallWatch shortLived(
            20s, context.get_executor(), [&](const std::string& line) { lines.push_back(line); },
            clock);
        shortLived.began();
    }
    runTo(30s);
    EXPECT_TRUE(lines.empty());
}

// Menus opened and closed from several threads while checks run on others: the depth
// comes back to zero, and the next long menu is reported as usual.
TEST_F(MenuStallWatchTest, BeginAndEndFromManyThreadsKeepTheDepth) {
    std::atomic<bool> done{false};
    std::thread checks([&] {
        while (!done) {
            clock.advanceBy(1ms);
            drain();
        }
    });
    std::vector<std::thread> menus;
    for (int i = 0; i < 4; ++i) {
        menus.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                watch.began();
                watch.began();
                watch.ended();
                watch.ended();
            }
        });
    }
    for (auto& menu : menus) menu.join();
    done = true;
    checks.join();

    const auto before = [&] {
        std::lock_guard lock(mutex);
        return logged.size();
    }();
    const auto opened = clock.now() - clock.start();
    watch.began();
    runTo(opened + 20s);
    watch.ended();
    std::lock_guard lock(mutex);
    ASSERT_EQ(logged.size(), before + 2);
    EXPECT_EQ(logged[before].line, kStall);
    EXPECT_EQ(logged[before + 1].line, "the menu closed after 20.0 s");
}

}  // namespace
}  // namespace halcyra

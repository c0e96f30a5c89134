// The shell's side of its updates: starting the controller once, the menu's flag,
// the checks a launch location refuses, and the relaunch decision with its alert.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "DialogDriver.h"
#include "app/Alerts.h"
#include "app/MenuBridge.h"
#include "app/Updater.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The macro calls a GType function, so the value is set at start-up and cannot be constexpr.
const GType alertType = GTK_TYPE_MESSAGE_DIALOG;
// Standard base64 of 32 bytes; the controller only checks its form here.
constexpr char kKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Turns down each offer within the call and shows nothing, so the only windows here are the
// updater's own alerts.
struct SilentDriver final : UserDriver {
    void offerUpdate(const UpdateItem&, bool, std::function<void(bool)> answer) override {
        answer(false);
    }
    void showUpToDate() override {}
    void showError(const std::string&) override {}
    void showDownloading(const UpdateItem&, std::optional<double>) override {}
    void dismissProgress() override {}
};

// Gives an Updater faked services that read the fixture's members at each call. A test can
// therefore change location_, appURL_ or count_ between two calls on the same Updater.
class UpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::gtkTestHome(); }

    void TearDown() override {
        // An alert left open by a failed test would otherwise be found by the next test's wait for
        // a window. Draining lets the work that its closing queued finish here.
        for (GtkWindow* left : test::shownWindows(alertType)) gtk_window_destroy(left);
        test::drainMainContext();
    }

    // The lambdas hold `this` and the bridge is passed by pointer, so an Updater made from these
    // services must not outlive the fixture. The tests keep theirs as locals.
    Updater::Services services() {
        Updater::Services s;
        s.bridge = &bridge_;
        s.appURL = [this] { return appURL_; };
        s.location = [this] { return location_; };
        s.countActiveRuns = [this](const Url&, std::function<void(std::optional<int>)> done) {
            ++countsAsked_;
            // Answers before the call returns, so the updater has to cope with a count that
            // arrives at once.
            done(count_);
        };
        s.makeController = [this](const UpdateSettings& settings, UpdaterDelegate& delegate) {
            // Counted here because a second start must not reach this factory again.
            ++controllersMade_;
            return std::make_unique<SoftwareUpdater>(
                bundle_, "100", settings.publicKey(), &defaults_, &delegate, &driver_,
                processMainThread(), SoftwareUpdater::Options{});
        };
        return s;
    }

    // The returned log holds a reference, so `into` must exist for as long as lines can be
    // written.
    Updater::Log recorder(std::vector<std::string>& into) {
        return [&into](const std::string& line) { into.push_back(line); };
    }

    test::TempDir root_{"halcyra-updater-"};
    // Runs while the members are initialised, after root_ above, so the bundle folder exists
    // before the test body starts.
    fs::path bundle_ = [this] {
        const fs::path folder = root_.path() / "Applications/Halcyra.app";
        fs::create_directories(folder / "Contents/MacOS");
        return folder;
    }();
    testing::FakeUserDefaults defaults_;
    SilentDriver driver_;
    MenuBridge bridge_{
        MenuBridge::Services{.defaults = &defaults_, .logsFolder = root_.path() / "logs"}};
    std::optional<Url> appURL_ = Url::parse("http://127.0.0.1:5173/");
    // Empty means that the launch location has no problem.
    std::optional<LaunchLocationProblem> location_;
    // Empty stands for a count that could not be found out, which the updater treats differently
    // from 0.
    std::optional<int> count_ = 0;
    int countsAsked_ = 0;
    int controllersMade_ = 0;
    std::vector<std::string> lines_;
};

TEST_F(UpdaterTest, OffSettingsAreLoggedAndLeaveTheMenuItemOff) {
    Updater updater(services());
    updater.start(UpdateSettings::off("this build has no update feed (HalcyraUpdateFeedURL is "
                                      "not set)"),
                  recorder(lines_));
    EXPECT_THAT(lines_, ElementsAre("updates: off, this build has no update feed "
                                    "(HalcyraUpdateFeedURL is not set)"));
    // Settings that are off must stop before the factory, so there is no controller and the menu's
    // flag stays false.
    EXPECT_EQ(controllersMade_, 0);
    EXPECT_EQ(updater.controller(), nullptr);
    EXPECT_FALSE(bridge_.canCheckForUpdates.get());
}

TEST_F(UpdaterTest, StartingTwiceMakesOneControllerAndOnlyReplacesTheLog) {
    // Must be saved before start, which clears it: the feed comes from the settings alone, never
    // from a value left in the user defaults.
    defaults_.set(SoftwareUpdater::feedURLKey, "https://elsewhere.example/feed.json");
    Updater updater(services());
    const auto settings =
        UpdateSettings::on(*Url::parse("https://updates.example/feed.json"), kKey);
    updater.start(settings, recorder(lines_));
    EXPECT_THAT(lines_, ElementsAre("updates: ignored and cleared a feed saved in the user "
                                    "defaults (https://elsewhere.example/feed.json)",
                                    "updates: on, feed https://updates.example/feed.json, "
                                    "automatic checks true"));
    EXPECT_FALSE(defaults_.value(SoftwareUpdater::feedURLKey).has_value());
    EXPECT_TRUE(bridge_.canCheckForUpdates.get());

    std::vector<std::string> second;
    updater.start(settings, recorder(second));
    EXPECT_EQ(controllersMade_, 1);
    // The second start is silent: it neither announces the feed again nor makes another
    // controller.
    EXPECT_THAT(second, IsEmpty());
    // Later lines go to the new log.
    updater.didNotFindUpdate();
    test::drainMainContext();
    // The first log keeping its two lines shows that the new log replaced it and was not added
    // beside it.
    EXPECT_THAT(second, ElementsAre("updates: up to date"));
    EXPECT_EQ(lines_.size(), 2u);
}

TEST_F(UpdaterTest, AControllerThatCannotStartIsLoggedOnce) {
    // A file where the bundle's folder should be: nothing can be replaced there.
    fs::remove_all(bundle_);
    std::ofstream(bundle_) << "not a bundle";
    Updater updater(services());
    const auto settings =
        UpdateSettings::on(*Url::parse("https://updates.example/feed.json"), kKey);
    updater.start(settings, recorder(lines_));
    ASSERT_EQ(lines_.size(), 1u);
    // rfind with position 0 can match only at the start, so 0 means that the line begins with this
    // text. The reason that follows is left open.
    EXPECT_EQ(lines_[0].rfind("updates: the updater did not start: Halcyra cannot update "
                              "itself here: ",
                              0),
              0u)
        << lines_[0];
    // A failed start is not tried again: the factory count stays at 1 and no second line is
    // logged.
    updater.start(settings, recorder(lines_));
    EXPECT_EQ(controllersMade_, 1);
    EXPECT_EQ(lines_.size(), 1u);
    EXPECT_FALSE(bridge_.canCheckForUpdates.get());
}

// A copy running from a temporary read-only place or a disk cannot be replaced:
// checks are refused with the reason, scheduled ones logged as skipped; other places
// allow them.
TEST_F(UpdaterTest, ChecksAreRefusedWhereAnUpdateCannotBeInstalled) {
    struct Case {
        std::optional<LaunchLocationProblem> problem;
        UpdateCheckKind kind;
        // Empty when the check is allowed, in which case nothing may be logged either.
        std::optional<std::string> line;
    };
    const std::string moveTail = " Move Halcyra to your Applications folder to get updates.";
    const std::string translocated =
        std::string(explanation(LaunchLocationProblem::translocated)) + moveTail;
    const std::string readOnly =
        std::string(explanation(LaunchLocationProblem::readOnlyVolume)) + moveTail;
    // The translocated place is tried with both kinds because the wording differs: a scheduled
    // check is "skipped", one the person asked for is "refused". Downloads is also a location
    // problem, yet it does not stop a check.
    const Case cases[] = {
        {LaunchLocationProblem::translocated, UpdateCheckKind::scheduled,
         "updates: daily check skipped: " + translocated},
        {LaunchLocationProblem::translocated, UpdateCheckKind::userInitiated,
         "updates: check refused: " + translocated},
        {LaunchLocationProblem::readOnlyVolume, UpdateCheckKind::userInitiated,
         "updates: check refused: " + readOnly},
        {LaunchLocationProblem::downloads, UpdateCheckKind::userInitiated, std::nullopt},
        {std::nullopt, UpdateCheckKind::scheduled, std::nullopt},
    };
    Updater updater(services());
    // Started only to hand over the log. The decision depends on the location and needs no
    // controller.
    updater.start(UpdateSettings::off("off"), recorder(lines_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.value_or("allowed"));
        lines_.clear();
        // The location is asked for at each check, so one Updater serves every case.
        location_ = c.problem;
        // Returns the reason for a refusal, or nothing when the check may go ahead.
        const auto refusal = updater.mayCheck(c.kind);
        test::drainMainContext();
        if (c.line) {
            ASSERT_TRUE(refusal);
            EXPECT_THAT(lines_, ElementsAre(*c.line));
            // The refusal the controller reports is the reason the log gives.
            EXPECT_TRUE(c.line->ends_with(": " + *refusal)) << *refusal;
        } else {
            EXPECT_FALSE(refusal);
            EXPECT_THAT(lines_, IsEmpty());
        }
    }
}

// The relaunch: at once without runs in progress or without a page to ask; otherwise
// the person decides, and Later leaves the install for the next quit.
TEST_F(UpdaterTest, TheRelaunchWaitsForConsentWhileRunsAreInProgress) {
    // One relaunch question: what the services answer, what the person does, and the alert, log
    // line and install that must follow.
    struct Case {
        const char* name;
        std::optional<Url> appURL;
        std::optional<int> count;
        // A negative value presses Escape; a positive one is the response of the button to press.
        int button;  // 0: no alert expected
        std::string message;
        // Compared with the whole secondary text, not just its start.
        std::string informativeStart;
        bool installs;
        std::string line;
    };
    // The alert's text is joined from these two parts with the object between them, so three runs
    // give "stops them. Choose Later to keep working".
    const std::string installNow = "Installing Halcyra 2.0 now quits Halcyra and stops ";
    const std::string later =
        ". Choose Later to keep working; the update installs the next time you quit.";
    const auto page = Url::parse("http://127.0.0.1:5173/");
    // The first case has a count of 3 but no page, and still installs at once with "no active QA
    // runs", because the count is never asked for. An unknown count is handled like runs in
    // progress: the person is asked.
    const Case cases[] = {
        {"no page window", std::nullopt, 3, 0, "", "", true,
         "updates: no active QA runs, installing 2.0 and relaunching"},
        {"no runs", page, 0, 0, "", "", true,
         "updates: no active QA runs, installing 2.0 and relaunching"},
        {"one run, later", page, 1, Alerts::firstButtonResponse, "A QA run is in progress",
         installNow + "it" + later, false,
         "updates: 1 active QA runs; 2.0 installs later, on the next quit"},
        {"three runs, now", page, 3, Alerts::firstButtonResponse + 1, "3 QA runs are in progress",
         installNow + "them" + later, true,
         "updates: 3 active QA runs; the person chose to install 2.0 now"},
        {"unknown, escape", page, std::nullopt, -1,
         "Halcyra could not check for QA runs in progress",
         installNow + "any run in progress" + later, false,
         "updates: an unknown number of active QA runs; 2.0 installs later, on the next quit"},
    };
    Updater updater(services());
    updater.start(UpdateSettings::off("off"), recorder(lines_));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        appURL_ = c.appURL;
        count_ = c.count;
        // countsAsked_ keeps growing over the cases, so only the difference belongs to this one.
        const int asked = countsAsked_;
        int installs = 0;
        // The callback carries out the install. After Later it must not have been called by the
        // time the case ends.
        updater.postponeRelaunch(UpdateItem{.version = "2.0",
                                            .build = "200",
                                            .url = *Url::parse("https://updates.example/2.0.zip")},
                                 [&installs] { ++installs; });
        // No wait for a window when none is expected; an install at once already shows that
        // nothing was asked.
        if (c.button != 0) {
            GtkWindow* dialog = test::waitForWindow(alertType);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(test::stringProperty(dialog, "text"), c.message);
            EXPECT_EQ(test::stringProperty(dialog, "secondary-text"), c.informativeStart);
            // "Later" is the default.
            EXPECT_EQ(gtk_button_get_label(test::buttonFor(dialog, Alerts::firstButtonResponse)),
                      std::string("Later"));
            if (c.button < 0) {
                // Closing the alert with Escape has to count as Later, never as consent.
                test::pressEscape(dialog);
            } else {
                test::press(test::buttonFor(dialog, c.button));
            }
        }
        // Waits for the first line, then drains the loop, so a second line or a late install would
        // still be caught by the checks below.
        ASSERT_TRUE(test::iterateUntil([&] { return !lines_.empty(); }));
        test::drainMainContext();
        EXPECT_THAT(lines_, ElementsAre(c.line));
        EXPECT_EQ(installs, c.installs ? 1 : 0);
        // With a page the runs are counted exactly once, without one not at all.
        EXPECT_EQ(countsAsked_ - asked, c.appURL ? 1 : 0);
    }
}

}  // namespace
}  // namespace halcyra

// The launch-time location check with real dialogs, a bundle folder of the test's own
// in a home of the test's own, the real copy tool, trash and relaunch script.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <fstream>

#include "DialogDriver.h"
#include "app/Alerts.h"
#include "app/GtkCallbacks.h"
#include "app/LocationMover.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The macro calls a function that registers the type, so the value is only known at run time. The
// dialog searches below filter by it, which keeps windows of other kinds from being taken for an
// alert.
const GType alertType = GTK_TYPE_MESSAGE_DIALOG;
// Begins with a space because the tests append it straight to the sentence that names the bad
// location.
constexpr char kNotice[] =
    " If Halcyra starts slowly or cannot open your files, quit it, move it to Applications and "
    "open it from there.";

// A process id that no process has: a child that has come and gone.
pid_t goneProcess() {
    const pid_t pid = fork();
    // _exit ends the child at once, without running the exit handlers or flushing the stdio
    // buffers it inherited from the test process.
    if (pid == 0) _exit(0);
    // Until it is reaped, the child is a zombie that still holds its process id, and a look-up of
    // that id would still find it.
    waitpid(pid, nullptr, 0);
    return pid;
}

// Every path lies under root_, so a move touches only the temporary folder. A test takes
// services(), replaces the hooks its case needs, hands them to start(), works the dialogs, and
// waits in answered() before it looks at answer_, lines_, state_ or the files. The members live
// through a whole test, so a test that loops over cases has to reset what the previous round left.
class LocationMoverTest : public ::testing::Test {
protected:
    LocationMoverTest() {
        home_ = root_.path() / "home";
        bundle_ = home_ / "Downloads/Halcyra.app";
        // Written by the bundle's executable when it runs, so its existence proves a relaunch and
        // its content tells which copy was started.
        marker_ = root_.path() / "started";
        fs::create_directories(bundle_ / "Contents/MacOS");
        fs::create_directories(bundle_ / "Contents/Resources");
        // The move test reads this line back from the destination to see that file contents were
        // copied.
        std::ofstream(bundle_ / "Contents/Resources/web.js") << "served\n";
        const fs::path executable = bundle_ / "Contents/MacOS/Halcyra";
        // Written aside and renamed into place: the test reads the record as soon as it
        // exists, and a record the shell had only created would read empty.
        std::ofstream(executable) << "#!/bin/sh\necho \"$0\" > '" << marker_.string()
                                  << ".part' && mv '" << marker_.string() << ".part' '"
                                  << marker_.string() << "'\n";
        // A file made through ofstream has no execute permission, and the relaunch could not run
        // it without one.
        fs::permissions(executable, fs::perms::owner_all);
        // The target is relative to the link's own folder, so the link resolves inside whichever
        // bundle holds it, the original or the copy.
        fs::create_symlink("Resources/web.js", bundle_ / "Contents/link");
    }

    static void SetUpTestSuite() { test::gtkTestHome(); }

    // Runs before the members are destroyed. A failed assertion can leave a dialog open with the
    // check still waiting on it; closing it and draining the loop here lets pending callbacks,
    // which use this fixture, run while the fixture still exists.
    void TearDown() override {
        for (GtkWindow* left : test::shownWindows(alertType)) gtk_window_destroy(left);
        test::drainMainContext();
    }

    // The services for the test's bundle: never /Applications, no other copy running.
    LocationMover::Services services() {
        LocationMover::Services s;
        s.bundle = bundle_;
        s.home = home_;
        // Refusing /Applications gives the same result whatever rights the account running the
        // tests has: the destination becomes the Applications folder of the test's home, which
        // answerQuestion() expects in the text. Other folders get the real check.
        s.isWritable = [](const fs::path& folder) {
            return folder != "/Applications" && LaunchLocation::defaultIsWritable(folder);
        };
        s.isRunningAt = [](const fs::path&) { return false; };
        // The test process lives on after a move, so a relaunch that waited for it would not
        // happen within the test. An id that is already gone lets the script go ahead.
        s.waitFor = goneProcess();
        // Counts the request instead of ending the process, which would take the test runner with
        // it.
        s.terminate = [this] { ++terminations_; };
        return s;
    }

    // Starts the check; its answer lands in `answer_`.
    void start(LocationMover::Services s) {
        // Without this, answered() would return at once with the previous round's answer in the
        // tests that call start() in a loop.
        answer_.reset();
        asio::co_spawn(processMainThread().executor(),
                       LocationMover::offerIfNeeded(
                           state_, [this](const std::string& line) { lines_.push_back(line); },
                           defaults_, std::move(s)),
                       [this](const std::exception_ptr& error, bool moved) {
                           // An exception leaves the answer empty, so answered() fails. Storing
                           // `moved` regardless would make an error look like an ordinary "not
                           // moved".
                           if (!error) answer_ = moved;
                       });
    }

    // The dialogs and the check advance only while the main loop runs, so waiting means iterating
    // it.
    bool answered() {
        return test::iterateUntil([this] { return answer_.has_value(); });
    }

    // Answers the question with `button`, ticking the box first when asked to.
    GtkWindow* answerQuestion(int button, bool tick) {
        GtkWindow* dialog = test::waitForWindow(alertType);
        // Callers assert on the result, so a question that is not shown ends the test there
        // instead of crashing on the null window.
        if (dialog == nullptr) return nullptr;
        EXPECT_EQ(test::stringProperty(dialog, "text"), "Move Halcyra to ~/Applications?");
        if (tick) {
            GtkWidget* box = findWidgetNamed(GTK_WIDGET(dialog), Alerts::suppressionBoxName);
            EXPECT_NE(box, nullptr);
            // EXPECT_NE records a failure but does not return, hence the second test for null.
            if (box != nullptr) gtk_check_button_set_active(GTK_CHECK_BUTTON(box), TRUE);
        }
        // Pressing the button may destroy the dialog, so callers use the returned pointer only to
        // see that a question was there.
        test::press(test::buttonFor(dialog, button));
        return dialog;
    }

    bool markAsDownloaded() {
        const char origin[] = "https://example.com/Halcyra.zip";
        // Attribute values are counted bytes, so the terminating NUL is left out of the size. The
        // call fails where the file system has no user attributes.
        if (setxattr(bundle_.c_str(), "user.xdg.origin.url", origin, sizeof origin - 1, 0) != 0) {
            return false;
        }
        return true;
    }

    test::TempDir root_{"halcyra-location-"};
    fs::path home_;
    fs::path bundle_;
    fs::path marker_;
    AppState state_;
    testing::FakeUserDefaults defaults_;
    std::vector<std::string> lines_;
    // Empty while the check runs, then true when the bundle was moved and false when the shell is
    // to go on starting where it is.
    std::optional<bool> answer_;
    // start() does not reset this, so it adds up over the rounds of a looping test.
    int terminations_ = 0;
};

// Where nobody is asked: no bundle, a good place, or a poor place the person chose
// (no download mark), asked not to be asked about, or a developer's run.
TEST_F(LocationMoverTest, OnlyANoticeWhereThePersonIsNotAsked) {
    struct Case {
        const char* name;
        bool withBundle;
        std::optional<LaunchLocationProblem> problem;
        bool dontAsk;
        bool developer;
        // The exact text expected in state_.locationNotice, or nullopt where the notice must stay
        // unset.
        std::optional<std::string> notice;
    };
    const std::string downloads =
        "Halcyra is running from your Downloads folder." + std::string(kNotice);
    const std::string translocated =
        std::string(explanation(LaunchLocationProblem::translocated)) + kNotice;
    // The first row has a problem but no bundle: neither a notice nor a log line may appear,
    // whatever locate would say. The last two rows share a location and differ only in what keeps
    // the question away.
    const Case cases[] = {
        {"no bundle", false, LaunchLocationProblem::downloads, false, false, std::nullopt},
        {"a good place", true, std::nullopt, false, false, std::nullopt},
        {"downloads without the mark", true, LaunchLocationProblem::downloads, false, false,
         downloads},
        {"translocated, told not to ask", true, LaunchLocationProblem::translocated, true, false,
         translocated},
        {"translocated, developer", true, LaunchLocationProblem::translocated, false, true,
         translocated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        // Two neighbouring rows expect the same notice, so one left from the row before would hide
        // a notice that was not set.
        state_.locationNotice.set(std::nullopt);
        // Written for false as well, because defaults_ keeps the true of an earlier row.
        defaults_.set(LaunchLocation::dontAskKey, c.dontAsk);
        auto s = services();
        if (!c.withBundle) s.bundle.reset();
        s.developerMode = c.developer;
        // Capturing the row by reference is sound because answered() is awaited before the loop
        // moves on.
        s.locate = [&c](const fs::path&, const fs::path&) { return c.problem; };
        start(std::move(s));
        ASSERT_TRUE(answered());
        EXPECT_EQ(answer_, false);
        EXPECT_TRUE(test::shownWindows(alertType).empty());
        EXPECT_EQ(state_.locationNotice.get(), c.notice);
        // The location is logged even where the person is not asked, provided there is a bundle to
        // name.
        if (c.withBundle && c.problem) {
            EXPECT_THAT(lines_,
                        ElementsAre("launch location: " + std::string(rawValue(*c.problem)) + " (" +
                                    bundle_.string() + ")"));
        } else {
            EXPECT_TRUE(lines_.empty());
        }
    }
}

TEST_F(LocationMoverTest, NotNowKeepsRunningAndRemembersTheBoxOnlyThen) {
    // This test keeps the real locate, and a bundle in Downloads without the mark gets only a
    // notice, so without attributes there would be no question to answer.
    if (!markAsDownloaded()) GTEST_SKIP() << "this file system keeps no user attributes";
    test::TestWindow window;
    auto s = services();
    s.window = [&window] { return window.get(); };
    start(std::move(s));
    GtkWindow* dialog = test::waitForWindow(alertType);
    ASSERT_NE(dialog, nullptr);
    // A sheet on the window the question is about, named after the application.
    EXPECT_EQ(gtk_window_get_transient_for(dialog), window.get());
    EXPECT_STREQ(gtk_window_get_title(dialog), "Halcyra");
    EXPECT_EQ(test::stringProperty(dialog, "secondary-text"),
              "Halcyra is running from your Downloads folder. Halcyra starts faster and opens "
              "your project files reliably from " +
                  (home_ / "Applications").string() + ".");
    // The second button declines. The dialog fetched above is still open, so the wait inside finds
    // it again.
    ASSERT_TRUE(answerQuestion(Alerts::firstButtonResponse + 1, true));
    ASSERT_TRUE(answered());
    EXPECT_EQ(answer_, false);
    // The ticked box counts with this answer; the test of the move ticks it too and expects
    // nothing stored.
    EXPECT_EQ(defaults_.value(LaunchLocation::dontAskKey), nlohmann::json(true));
    EXPECT_EQ(state_.locationNotice.get(),
              "Halcyra is running from your Downloads folder." + std::string(kNotice));
    EXPECT_THAT(lines_, ElementsAre("launch location: downloads (" + bundle_.string() + ")",
                                    "launch location: kept running from downloads"));
    EXPECT_TRUE(fs::exists(bundle_));
    EXPECT_FALSE(fs::exists(home_ / "Applications"));
    EXPECT_EQ(terminations_, 0);
}

// The move: an older copy in Applications goes to the trash, the bundle is copied
// with its links and without the download mark, the original goes to the trash
// (unless it lies on a read-only disk), and the copy is started once this process is
// gone. The ticked box is not stored when the person moves.
TEST_F(LocationMoverTest, MovingCopiesCleansUpAndStartsTheCopy) {
    const fs::path destination = home_ / "Applications/Halcyra.app";
    const fs::path trash = home_ / ".local/share/Trash/files";
    for (const auto problem :
         {LaunchLocationProblem::downloads, LaunchLocationProblem::readOnlyVolume}) {
        SCOPED_TRACE(rawValue(problem));
        lines_.clear();
        // A marker from the previous round would satisfy the wait for the relaunch before the new
        // copy had run.
        fs::remove(marker_);
        // The older copy is an empty folder, so anything found under Contents afterwards must come
        // from the copying.
        fs::create_directories(destination);
        // Needed in each round: the first one ends with the unmarked copy renamed into the
        // original's place.
        markAsDownloaded();
        auto s = services();
        s.locate = [problem](const fs::path&, const fs::path&) { return problem; };
        start(std::move(s));
        ASSERT_TRUE(answerQuestion(Alerts::firstButtonResponse, true));
        ASSERT_TRUE(answered());
        EXPECT_EQ(answer_, true);
        // The count runs on across the rounds: 1 after the downloads case, which comes first, and
        // 2 after the read-only one.
        EXPECT_EQ(terminations_, problem == LaunchLocationProblem::downloads ? 1 : 2);
        EXPECT_FALSE(defaults_.value(LaunchLocation::dontAskKey).has_value());
        EXPECT_EQ(state_.bootMessage.get(), "Moving Halcyra to Applications\u2026");

        std::ifstream copied(destination / "Contents/Resources/web.js");
        std::string text;
        std::getline(copied, text);
        EXPECT_EQ(text, "served");
        EXPECT_TRUE(fs::is_symlink(destination / "Contents/link"));
        // With a size of 0 getxattr returns the length of the value, or -1 when there is no such
        // attribute, so a negative result means the mark is gone.
        EXPECT_LT(getxattr(destination.c_str(), "user.xdg.origin.url", nullptr, 0), 0);

        std::vector<std::string> expected{
            "launch location: " + std::string(rawValue(problem)) + " (" + bundle_.string() + ")",
            "launch location: moving the Halcyra already in " + destination.string() +
                " to the Trash",
            "launch location: copying " + bundle_.string() + " to " + destination.string()};
        // The test's folder is writable in both rounds, so an original that stays in the read-only
        // case stays because of the reported problem, not because deleting it failed.
        if (problem == LaunchLocationProblem::downloads) {
            expected.push_back("launch location: moved " + bundle_.string() + " to the Trash");
            EXPECT_FALSE(fs::exists(bundle_));
        } else {
            EXPECT_TRUE(fs::exists(bundle_));
        }
        expected.push_back("launch location: reopening from " + destination.string());
        EXPECT_EQ(lines_, expected);

        // The relaunch script starts the copy's own executable.
        ASSERT_TRUE(test::iterateUntil([&] { return fs::exists(marker_); }));
        std::ifstream started(marker_);
        std::getline(started, text);
        EXPECT_EQ(text, (destination / "Contents/MacOS/Halcyra").string());

        // Put the original back for the next case.
        if (!fs::exists(bundle_)) fs::rename(destination, bundle_);
        fs::remove_all(trash);
        // After the downloads round the rename has already emptied this path; remove_all accepts a
        // path that does not exist.
        fs::remove_all(destination);
    }
}

TEST_F(LocationMoverTest, AFailedMoveIsExplainedAndTheShellStartsWhereItIs) {
    const fs::path failingTool = root_.path() / "failing-copy";
    // The trailing space in the message is deliberate: the failure expected below has none, so the
    // tool's output must be trimmed.
    std::ofstream(failingTool) << "#!/bin/sh\necho 'copy: no space left ' >&2\nexit 1\n";
    fs::permissions(failingTool, fs::perms::owner_all);
    const fs::path applications = home_ / "Applications";
    struct Case {
        const char* name;
        std::function<void(LocationMover::Services&)> arrange;
        std::string failure;
    };
    // A tool that prints nothing is reported by its file name and exit status, so /bin/false gives
    // "false 1". One that writes to stderr is quoted instead. The first row fails without a
    // failing tool, because a copy is open at the destination.
    const Case cases[] = {
        {"a copy is running there",
         [](LocationMover::Services& s) { s.isRunningAt = [](const fs::path&) { return true; }; },
         "A Halcyra in " + applications.string() + " is open. Quit it first."},
        {"the tool fails silently", [](LocationMover::Services& s) { s.copyTool = "/bin/false"; },
         "Copying failed (false 1)."},
        {"the tool says why", [&](LocationMover::Services& s) { s.copyTool = failingTool; },
         "Copying failed (copy: no space left)."},
    };
    // Once is enough here, since no round moves the bundle or replaces it.
    markAsDownloaded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines_.clear();
        state_.locationNotice.set(std::nullopt);
        auto s = services();
        s.locate = [](const fs::path&, const fs::path&) {
            return LaunchLocationProblem::translocated;
        };
        c.arrange(s);
        start(std::move(s));
        ASSERT_TRUE(answerQuestion(Alerts::firstButtonResponse, false));
        GtkWindow* failed = nullptr;
        ASSERT_TRUE(test::iterateUntil([&] {
            // The question and the failure alert have the same window type, and the question may
            // still be listed, so the alert is picked by its text.
            for (GtkWindow* shown : test::shownWindows(alertType)) {
                if (test::stringProperty(shown, "text") ==
                    "Halcyra could not move itself to Applications") {
                    failed = shown;
                }
            }
            return failed != nullptr;
        }));
        EXPECT_EQ(test::stringProperty(failed, "secondary-text"),
                  c.failure +
                      " You can move Halcyra to ~/Applications in your file manager instead. It "
                      "keeps running from here for now.");
        // The message shown during a move must be gone once it fails, or the shell would go on
        // starting under it.
        EXPECT_FALSE(state_.bootMessage.get().has_value());
        test::press(test::buttonFor(failed, Alerts::firstButtonResponse));
        ASSERT_TRUE(answered());
        EXPECT_EQ(answer_, false);
        EXPECT_EQ(terminations_, 0);
        EXPECT_THAT(state_.locationNotice.get().value_or(""), HasSubstr("temporary read-only"));
        // Only the last line is compared, because the lines before it depend on how far the move
        // got.
        EXPECT_EQ(lines_.back(), "launch location: move failed: " + c.failure);
        EXPECT_FALSE(fs::exists(applications / "Halcyra.app"));
        EXPECT_TRUE(fs::exists(bundle_));
    }
}

}  // namespace
}  // namespace halcyra

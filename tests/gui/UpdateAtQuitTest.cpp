// An update the person postponed ("Later") installs at the next quit, whichever way
// the shell is made to quit: the real application with its children, its signal
// handlers and its exit gate, an update served from a loopback feed, and a bundle of
// the test's own standing in for the running one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/Alerts.h"
#include "core/base/FolderZip.h"
#include "core/platform/MainThread.h"
#include "core/platform/testing/FakeBundle.h"
#include "core/supervision/ProcessFacts.h"
#include "gui/DialogDriver.h"
#include "gui/shell/ShellHarness.h"
#include "support/CaseNames.h"
#include "support/LocalHttpServer.h"
#include "unit/update/TestSigningKey.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PrintTo;

// The two scripts differ only in their text, so reading the bundle's executable back tells which
// build is in place.
constexpr char kOld[] = "#!/bin/sh\necho old\n";
constexpr char kNew[] = "#!/bin/sh\necho new\n";
// The count comes from the faked countActiveRuns and the version from the feed's item; change them
// together.
constexpr char kLater[] = "updates: 1 active QA runs; 1.4.0 installs later, on the next quit";
constexpr char kInstalled[] = "updates: installed 1.4.0 (build 140) at quit";

// Accepts every offer at once: the person's "Install Update".
struct AcceptingDriver final : UserDriver {
    void offerUpdate(const UpdateItem&, bool, std::function<void(bool)> answer) override {
        answer(true);
    }
    void showUpToDate() override {}
    void showError(const std::string&) override {}
    void showDownloading(const UpdateItem&, std::optional<double>) override {}
    void dismissProgress() override {}
};

// Makes just enough of an application folder to be replaced and packed. The mode is set explicitly
// so that it is in place before the archive, which keeps permissions, is written.
void makeBundle(const fs::path& bundle, const std::string& executable) {
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    test::writeFile(bundle / "Contents/MacOS/Halcyra", executable);
    fs::permissions(bundle / "Contents/MacOS/Halcyra", fs::perms(0755));
}

// How the shell is made to quit.
enum class WayOut { quitAction, sigterm, sigint, sigtermWhileTheMainThreadIsStalled };

struct QuitCase {
    const char* name;
    WayOut way;
    // The lines that must come before the install's, and the one after it.
    std::string stoppedLine;
    // Must equal the log line directly after the install's. Empty skips that check, as the quit
    // action does.
    std::string exitLine;
};

// Sets up a complete update before the application exists: an old bundle in place, a new one
// packed and signed, and a feed that points to it. Each parameter then runs the same test with
// another way of quitting.
class UpdateAtQuitTest : public test::ShellHarness, public ::testing::WithParamInterface<QuitCase> {
protected:
    UpdateAtQuitTest() {
        makeBundle(bundle_, kOld);
        const fs::path built = root_ / "release/Halcyra.app";
        makeBundle(built, kNew);
        FolderZip::write(built, root_ / "release.zip", FolderZip::Permissions::kept);
        // The length and the signature are both taken from these bytes, and the server sends the
        // same bytes, so the archive must be final before the feed's item is built.
        archive_ = test::readFile(root_ / "release.zip");
        const nlohmann::json item = {{"version", "1.4.0"},
                                     {"build", "140"},
                                     {"url", server_.base() + "/release.zip"},
                                     {"length", archive_.size()},
                                     {"edSignature", test::base64(key_.sign(archive_))}};
        feed_ = nlohmann::json{{"items", {item}}}.dump();
        // The updater's settings are read from this fake bundle, so the feed address and the
        // public key match the server and the key that signed the archive.
        info_.info_ = {{std::string(UpdateSettings::feedKey), server_.base() + "/feed.json"},
                       {std::string(UpdateSettings::publicKeyKey), key_.publicKeyBase64()}};

        adjustUpdater_ = [this](Updater::Services& services) {
            services.bundle = &info_;
            // No location problem is reported, since a read-only or translocated place would have
            // the check refused.
            services.location = [] { return std::optional<LaunchLocationProblem>(); };
            // An address is needed for the question to appear: without one the updater does not
            // ask for the run count and installs at once.
            services.appURL = [] { return Url::parse("http://127.0.0.1:5173/"); };
            // One QA run in progress: the person is asked, and chooses Later.
            services.countActiveRuns =
                [](const Url&, std::function<void(std::optional<int>)> done) { done(1); };
            services.makeController = [this](const UpdateSettings& settings,
                                             UpdaterDelegate& delegate) {
                SoftwareUpdater::Options options;
                options.workRoot = root_ / "tmp";
                // Neither ending the process nor starting a copy may really happen inside the
                // test, so the first does nothing and the second returns a reason for not doing
                // it.
                options.terminate = [] {};
                options.relaunch = [](const fs::path&) -> std::optional<std::string> {
                    return "the test starts no copy";
                };
                // The controller is given build "100" while the feed offers "140", so the check
                // finds an update. It also gets pointers to the fixture's defaults_ and driver_,
                // which must outlive it.
                return std::make_unique<SoftwareUpdater>(bundle_, "100", settings.publicKey(),
                                                         &defaults_, &delegate, &driver_,
                                                         processMainThread(), std::move(options));
            };
        };
    }

    // Lists everything beside the bundle, so a backup or half-copied folder left by the install
    // shows up as an extra name. Sorted because directory iteration has no fixed order.
    std::vector<std::string> applications() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bundle_.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Downloads the update, and answers the relaunch question with Later.
    void postponeAnUpdate(HalcyraApp& app) {
        AppDelegate* delegate = app.delegate();
        app.updater()->start(UpdateSettings::live(info_),
                             [delegate](const std::string& line) { delegate->log(line); });
        // A start with unusable settings makes no controller, and the steps below need one.
        ASSERT_NE(app.updater()->controller(), nullptr);
        app.updater()->checkForUpdates();
        GtkWindow* question = test::waitForWindow(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(question, nullptr) << ::testing::PrintToString(appLogTexts());
        // Confirms that the first button is Later before pressing it; the other answer would
        // install now and leave nothing for the quit.
        ASSERT_EQ(gtk_button_get_label(test::buttonFor(question, Alerts::firstButtonResponse)),
                  std::string("Later"));
        test::press(test::buttonFor(question, Alerts::firstButtonResponse));
        // The log line shows that the answer has been taken in. Only then does it mean something
        // that the old executable is still in place.
        ASSERT_TRUE(waitUntil([&] { return appLogHas(kLater); }));
        EXPECT_EQ(test::readFile(bundle_ / "Contents/MacOS/Halcyra"), kOld);
    }

    // Exits are recorded in exits_ and not carried out, which is why the test can go on to its
    // checks afterwards.
    bool exited() { return !exits_->snapshot().empty(); }

    // The order of these members matters: bundle_ is built from root_, and info_ from bundle_.
    test::TempDir root_{"halcyra-update-at-quit-"};
    fs::path bundle_ = root_ / "Applications/Halcyra.app";
    testing::FakeBundle info_{nlohmann::json::object(), bundle_ / "Contents/Resources"};
    AcceptingDriver driver_;
    test::TestSigningKey key_;
    std::string archive_;
    std::string feed_;
    // Declared last, so it is destroyed before the strings its handler reads. The handler looks at
    // them on each request, so the constructor can fill them after the server exists. The space
    // after each path makes the match exact: "GET /feed.json2 HTTP/1.1" gets the 404.
    test::LocalHttpServer server_{[this](const std::string& head) -> std::optional<std::string> {
        if (head.starts_with("GET /feed.json ")) return test::httpResponse(200, feed_);
        if (head.starts_with("GET /release.zip ")) {
            return test::httpResponse(200, archive_, "application/zip");
        }
        return test::httpResponse(404, "{}");
    }};
};

TEST_P(UpdateAtQuitTest, APostponedUpdateInstallsAfterTheChildrenHaveStopped) {
    const QuitCase& c = GetParam();
    auto app = makeApp();
    std::vector<std::int32_t> children;
    run(*app, [&] {
        ASSERT_TRUE(waitUntil([&] { return content(*app)->screen() == ContentView::Screen::page; }))
            << ::testing::PrintToString(appLogTexts());
        // Taken while the children still run, for the check at the end. An empty list would let
        // that check pass without testing anything.
        children = registry_.pids();
        ASSERT_FALSE(children.empty());
        postponeAnUpdate(*app);
        // A failed ASSERT in the helper returns only from the helper, so the body has to stop
        // itself here.
        if (HasFatalFailure()) return;

        switch (c.way) {
            case WayOut::quitAction:
                g_action_group_activate_action(G_ACTION_GROUP(app->application()), "quit", nullptr);
                // No exit is awaited on this path, only the start of quitting; the install is
                // checked once run() has returned.
                EXPECT_TRUE(waitUntil([&] { return app->isQuitting(); }));
                return;
            case WayOut::sigterm:
            case WayOut::sigint:
                ::kill(::getpid(), c.way == WayOut::sigint ? SIGINT : SIGTERM);
                // waitUntil keeps the main loop turning, so the exit can be taken on the main
                // thread. The stalled case below sleeps instead.
                EXPECT_TRUE(waitUntil([&] { return exited(); }));
                return;
            case WayOut::sigtermWhileTheMainThreadIsStalled: {
                ::kill(::getpid(), SIGTERM);
                // The main thread takes nothing from its queue: only the gate's
                // fallback, on a background thread, can end the process.
                const auto limit = std::chrono::steady_clock::now() + 60s;
                // Looks every 20 ms and gives up after 60 s; the EXPECT that follows tells an exit
                // from a timeout.
                while (!exited() && std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(20ms);
                }
                EXPECT_TRUE(exited());
                return;
            }
        }
    });

    EXPECT_EQ(test::readFile(bundle_ / "Contents/MacOS/Halcyra"), kNew);
    EXPECT_EQ(applications(), std::vector<std::string>{"Halcyra.app"});
    const auto texts = appLogTexts();
    const auto installed = std::find(texts.begin(), texts.end(), kInstalled);
    ASSERT_NE(installed, texts.end()) << ::testing::PrintToString(texts);
    // The search above stops at the first match, so a second install would go unnoticed without
    // this count.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kInstalled), 1);
    // The whole line has to match, and only lines before the install are searched. "SIGTERM:
    // forced; exiting" passes, but the same line logged after the install does not.
    const std::regex stopped(c.stoppedLine);
    EXPECT_TRUE(
        std::any_of(texts.begin(), installed,
                    [&](const std::string& line) { return std::regex_match(line, stopped); }))
        << "no \"" << c.stoppedLine << "\" before the install";
    if (!c.exitLine.empty()) {
        // Keeps the next line from reading past the end when the install's line is the last one.
        ASSERT_NE(installed + 1, texts.end());
        EXPECT_EQ(*(installed + 1), c.exitLine);
    }
    // No facts for a process id means that the child is gone.
    for (const auto pid : children) {
        EXPECT_FALSE(ProcessInspector::facts(pid).has_value()) << pid;
    }
}

// The two plain signal cases expect the exit on the main thread, the stalled one from a background
// thread, so the exit line proves which path ended the process.
INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, UpdateAtQuitTest,
    ::testing::Values(
        QuitCase{"QuitAction", WayOut::quitAction, "GTK is terminating; exit", ""},
        QuitCase{"Sigterm", WayOut::sigterm, "SIGTERM: (stopped|forced); exiting",
                 "exit(0) on the main thread"},
        QuitCase{"Sigint", WayOut::sigint, "SIGINT: (stopped|forced); exiting",
                 "exit(0) on the main thread"},
        QuitCase{"SigtermWhileTheMainThreadIsStalled", WayOut::sigtermWhileTheMainThreadIsStalled,
                 "SIGTERM: (stopped|forced); exiting",
                 "exit(0) from a background thread: the main thread did not take it in time"}),
    test::caseName<QuitCase>);

}  // namespace
}  // namespace halcyra

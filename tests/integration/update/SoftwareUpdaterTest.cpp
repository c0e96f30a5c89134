/*
 * Runs a SoftwareUpdater against a signed release and feed on a loopback server, from the check
 * through offer, download and staging to the swap of bundles. The fixture owns the fakes around
 * it: a manual clock fires scheduled checks, and a private GLib context delivers main-thread work
 * only while a test iterates it. Tests therefore start the updater, trigger a check, wait for a
 * line in the shared log, and then answer the offer or run the relaunch the fakes have kept. The
 * log, the requested paths and the folders on disk are then compared.
 */
#include "core/update/SoftwareUpdater.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/FolderZip.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "core/platform/testing/ManualClock.h"
#include "support/CaseNames.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"
#include "unit/update/TestSigningKey.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::caseName;
using test::PrintTo;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Supplies both the log text and the parameterized test names, so the results must stay plain
// letters: test names allow no spaces or punctuation.
const char* kindName(UpdateCheckKind kind) {
    return kind == UpdateCheckKind::userInitiated ? "userInitiated" : "scheduled";
}

// Both fakes write what they are told into one log, so a test sees the order of the
// delegate's and the person's side together. Progress goes to a list of its own:
// how many steps a download reports is not the updater's to promise.
class FakeDelegate final : public UpdaterDelegate {
public:
    explicit FakeDelegate(std::vector<std::string>& log) : log_(log) {}

    // Read on each feedURL() call, so a test can change or clear the feed after the fixture has
    // set it.
    std::optional<Url> feed;
    // An empty value lets the check go on; a text refuses it and is the sentence expected in
    // didFinishWithError.
    std::optional<std::string> refusal;
    // Kept and not run, which leaves the updater with a staged update until the test calls one. A
    // second request adds a second entry.
    std::vector<std::function<void()>> relaunches;

    std::optional<Url> feedURL() override { return feed; }
    std::optional<std::string> mayCheck(UpdateCheckKind kind) override {
        // Logged before the refusal is returned, so a refused check still leaves its mayCheck
        // line.
        log_.push_back(std::string("mayCheck ") + kindName(kind));
        return refusal;
    }
    void didFindValidUpdate(const UpdateItem& item) override {
        log_.push_back("didFindValidUpdate " + item.build);
    }
    void didNotFindUpdate() override { log_.push_back("didNotFindUpdate"); }
    void didFinishWithError(const std::string& sentence) override {
        log_.push_back("didFinishWithError: " + sentence);
    }
    void willInstallUpdate(const UpdateItem& item) override {
        log_.push_back("willInstallUpdate " + item.build);
    }
    void didInstallUpdate(const UpdateItem& item, bool inTwoSteps) override {
        // A suffix marks an install in two steps, so the plain line the swap test expects also
        // asserts that inTwoSteps was false.
        log_.push_back("didInstallUpdate " + item.build + (inTwoSteps ? " in two steps" : ""));
    }
    void postponeRelaunch(const UpdateItem& item,
                          std::function<void()> installAndRelaunch) override {
        log_.push_back("postponeRelaunch " + item.build);
        relaunches.push_back(std::move(installAndRelaunch));
    }

private:
    std::vector<std::string>& log_;
};

class FakeDriver final : public UserDriver {
public:
    explicit FakeDriver(std::vector<std::string>& log) : log_(log) {}

    // Holds the updater's answer callbacks. Calling one accepts or declines the offer; destroying
    // one uncalled is a case of its own, tested by clearing this list.
    std::vector<std::function<void(bool)>> answers;
    // An entry without a value is a step whose fraction is not known.
    std::vector<std::optional<double>> progress;

    void offerUpdate(const UpdateItem& item, bool userInitiated,
                     std::function<void(bool install)> answer) override {
        // The asked or unasked ending records which kind of check led to the offer, so a log line
        // proves both the build and the flag.
        log_.push_back("offerUpdate " + item.build + (userInitiated ? " asked" : " unasked"));
        answers.push_back(std::move(answer));
    }
    void showUpToDate() override { log_.push_back("showUpToDate"); }
    void showError(const std::string& sentence) override {
        log_.push_back("showError: " + sentence);
    }
    void showDownloading(const UpdateItem&, std::optional<double> fraction) override {
        progress.push_back(fraction);
    }
    void dismissProgress() override { log_.push_back("dismissProgress"); }

private:
    std::vector<std::string>& log_;
};

constexpr char kCurrentBuild[] = "100";
constexpr char kNewBuild[] = "140";
constexpr char kArchivePath[] = "/Halcyra-1.4.0.zip";

// A running bundle in a temporary Applications folder, a release of it served with
// its feed from a loopback server, and a private GLib context standing in for the
// main loop (iterated by the test thread while it waits).
class SoftwareUpdaterTest : public ::testing::Test {
protected:
    SoftwareUpdaterTest() : context_(g_main_context_new()), main_(context_) {
        // Code on this thread that asks GLib for the thread-default context now gets the private
        // one. The push has to be undone by a pop on the same thread, which the destructor does.
        g_main_context_push_thread_default(context_);
        makeBundle(bundle_, "#!/bin/sh\necho old\n");
        // This file exists only in the old bundle, as new-only.txt exists only in a release.
        // Together they tell a replaced bundle from one that had new files copied over it.
        test::writeFile(bundle_ / "Contents/Resources/old-only.txt", "old");
        delegate_.feed = Url::parse(server_.base() + "/feed.json");
        // Each test starts with a valid release of build 140 on offer. A failure case then spoils
        // one part of it.
        setRelease(makeRelease("Halcyra.app", "#!/bin/sh\necho new\n"));
    }
    ~SoftwareUpdaterTest() override {
        // The updater is given main_, which is built on this context, so it has to go before the
        // context is popped and released.
        updater_.reset();
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    static void makeBundle(const fs::path& bundle, const std::string& executable) {
        fs::create_directories(bundle / "Contents/MacOS");
        fs::create_directories(bundle / "Contents/Resources");
        test::writeFile(bundle / "Contents/MacOS/Halcyra", executable);
        // The mode must include execute permission, because the relaunch test really runs this
        // script from the installed bundle.
        fs::permissions(bundle / "Contents/MacOS/Halcyra", fs::perms(0755));
    }

    // A zipped bundle under the given top folder name; its bytes.
    std::string makeRelease(const std::string& topFolder, const std::string& executable) {
        const fs::path built = root_ / "release" / topFolder;
        // The constructor has already built one release here, so a second call clears it first.
        // Otherwise a release under another top folder name would sit beside the first.
        fs::remove_all(root_ / "release");
        makeBundle(built, executable);
        test::writeFile(built / "Contents/Resources/new-only.txt", "new");
        // Permissions are kept in the archive so that the script is still executable after
        // unpacking.
        FolderZip::write(built, root_ / "release.zip", FolderZip::Permissions::kept);
        return test::readFile(root_ / "release.zip");
    }

    // Serves `archive` at kArchivePath with a feed item that announces it correctly.
    void setRelease(const std::string& archive) {
        // The copy lets failure cases work from the exact bytes served, for instance to sign
        // altered ones or to announce a length that is off by one.
        archive_ = archive;
        // Length and signature are both taken from these bytes, so a release made in any shape
        // passes those two checks until announce() changes a field.
        item_ = {{"version", "1.4.0"},
                 {"build", kNewBuild},
                 {"url", server_.base() + kArchivePath},
                 {"length", archive.size()},
                 {"edSignature", test::base64(key_.sign(archive))}};
        // The inner braces hold an object and not a key with its value, so the JSON library makes
        // them an array with one item.
        serveFeed({{"items", {item_}}});
        serve(kArchivePath, test::httpResponse(200, archive, "application/zip"));
    }
    void serveFeed(const nlohmann::json& feed) {
        serve("/feed.json", test::httpResponse(200, feed.dump()));
    }
    void serve(const std::string& path, const std::string& response) {
        // The server's handler reads the same map under this mutex, so an answer can be replaced
        // while the server is running.
        std::lock_guard lock(mutex_);
        responses_[path] = response;
    }
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& head : server_.requests()) {
            // Cuts the path out of the request line. In "GET /feed.json HTTP/1.1" the first space
            // is at 3, so start is 4; the next space is at 14, and the 10 characters between are
            // "/feed.json".
            const auto start = head.find(' ') + 1;
            paths.push_back(head.substr(start, head.find(' ', start) - start));
        }
        return paths;
    }

    SoftwareUpdater& makeUpdater(SoftwareUpdater::Options options = {}) {
        // The work folder, clock and terminate action are always the fixture's, whatever the
        // caller passed. Without the replaced terminate action an install would end the test
        // process.
        options.workRoot = workRoot_;
        options.clock = &clock_;
        options.terminate = [this] { ++terminations_; };
        // A recording relaunch is put in only when the test gave neither a relaunch of its own nor
        // a process to wait for. Setting waitFor therefore leaves the updater's own relaunch in
        // use, and a new process really starts.
        if (!options.relaunch && options.waitFor == 0) {
            options.relaunch = [this](const fs::path& bundle) -> std::optional<std::string> {
                relaunched_.push_back(bundle);
                // No value means the relaunch succeeded, so the updater goes on to terminate.
                return std::nullopt;
            };
        }
        updater_ = std::make_unique<SoftwareUpdater>(bundle_, kCurrentBuild, key_.publicKeyBase64(),
                                                     &defaults_, &delegate_, &driver_, main_,
                                                     std::move(options));
        return *updater_;
    }
    SoftwareUpdater& startedUpdater(SoftwareUpdater::Options options = {}) {
        SoftwareUpdater& updater = makeUpdater(std::move(options));
        const auto failure = updater.start();
        // Throws because a start that fails here is a broken test setup. Tests that expect a
        // refusal call makeUpdater() and start() themselves.
        if (failure) throw std::runtime_error(*failure);
        return updater;
    }

    // Iterates the main context until `done`, failing (not hanging) after a minute.
    bool waitFor(const std::function<bool()>& done) {
        // Uses the real clock, since clock_ moves only when a test advances it and would never
        // reach a deadline.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // Does not block when nothing is ready. A blocking call could sleep past the deadline
            // or miss a condition that changes without a GLib event, such as a file appearing. The
            // short sleep keeps the loop from spinning.
            g_main_context_iteration(context_, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    bool logged(const std::string& line) const {
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    bool waitForLine(const std::string& line) {
        return waitFor([&] { return logged(line); });
    }
    // Runs what is queued on the main context now, and what that queues in turn.
    void drainMain() {
        while (g_main_context_pending(context_)) g_main_context_iteration(context_, FALSE);
    }

    // The offer of the release, answered.
    void acceptOffer() {
        updater_->checkForUpdates();
        ASSERT_TRUE(waitForLine(std::string("offerUpdate ") + kNewBuild + " asked"));
        // Takes the first offer made in the test, so this helper fits tests in which no earlier
        // offer was made. The download starts only from this answer.
        driver_.answers.at(0)(true);
    }

    // Everything in the Applications folder, by name.
    std::vector<std::string> applications() const {
        // The listing includes names that start with a dot, so a staging folder or an old copy
        // left behind makes a comparison with just Halcyra.app fail. Sorting is needed because
        // directory order is unspecified.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bundle_.parent_path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Looks beside the running bundle, where the updater stages, and gives the path the new bundle
    // should have inside the first staging folder. It does not check that the bundle is there;
    // reading its executable does that.
    std::optional<fs::path> stagedBundle() const {
        for (const auto& entry : fs::directory_iterator(bundle_.parent_path())) {
            if (entry.path().filename().string().starts_with(".Halcyra-update-")) {
                return entry.path() / "Halcyra.app";
            }
        }
        return std::nullopt;
    }
    bool workRootIsClean() const {
        std::error_code error;
        // A work folder that was never created counts as clean, as after a declined offer.
        return !fs::exists(workRoot_, error) || fs::is_empty(workRoot_, error);
    }
    std::string executableOf(const fs::path& bundle) const {
        return test::readFile(bundle / "Contents/MacOS/Halcyra");
    }

    test::TempDir root_;
    fs::path bundle_ = root_ / "Applications/Halcyra.app";
    fs::path workRoot_ = root_ / "tmp";
    // Declared before main_, which is built from it.
    GMainContext* context_;
    MainThread main_;
    testing::FakeUserDefaults defaults_;
    testing::ManualClock clock_;
    // Declared before both fakes, which keep references to it. One list for the two of them is
    // what lets ElementsAre check the order between delegate and driver calls.
    std::vector<std::string> log_;
    FakeDelegate delegate_{log_};
    FakeDriver driver_{log_};
    test::TestSigningKey key_;
    std::mutex mutex_;
    std::map<std::string, std::string> responses_;
    // Declared after the mutex and the map its handler uses, so the server is destroyed before
    // them. A path nobody has served gets a 404, which the case of the missing archive relies on.
    test::LocalHttpServer server_{[this](const std::string& head) -> std::optional<std::string> {
        const auto start = head.find(' ') + 1;
        const std::string path = head.substr(start, head.find(' ', start) - start);
        std::lock_guard lock(mutex_);
        const auto found = responses_.find(path);
        if (found == responses_.end()) return test::httpResponse(404, "{}");
        return found->second;
    }};
    std::string archive_;
    nlohmann::json item_;
    std::vector<fs::path> relaunched_;
    int terminations_ = 0;
    // Declared last because it holds pointers to the defaults, delegate, driver and clock above.
    // As the last member it would also be destroyed before them.
    std::unique_ptr<SoftwareUpdater> updater_;
};

std::string kindCaseName(const ::testing::TestParamInfo<UpdateCheckKind>& kind) {
    return kindName(kind.param);
}

class UpToDate : public SoftwareUpdaterTest,
                 public ::testing::WithParamInterface<UpdateCheckKind> {};

TEST_P(UpToDate, OnlyACheckThePersonAskedForShowsIt) {
    nlohmann::json same = item_;
    same["build"] = kCurrentBuild;
    nlohmann::json older = item_;
    // As text "99" sorts after "100", so a comparison of strings would offer this item. The
    // expected result needs builds compared as numbers, with an equal build not counted as new.
    older["build"] = "99";
    serveFeed({{"items", {older, same}}});
    SoftwareUpdater& updater = startedUpdater();
    ASSERT_TRUE(updater.canCheckForUpdates.get());

    if (GetParam() == UpdateCheckKind::userInitiated) {
        updater.checkForUpdates();
    } else {
        // The first scheduled check falls due 60 seconds after the start.
        clock_.advanceBy(60s);
    }
    ASSERT_TRUE(waitForLine("didNotFindUpdate"));

    if (GetParam() == UpdateCheckKind::userInitiated) {
        EXPECT_THAT(log_,
                    ElementsAre("mayCheck userInitiated", "didNotFindUpdate", "showUpToDate"));
    } else {
        EXPECT_THAT(log_, ElementsAre("mayCheck scheduled", "didNotFindUpdate"));
    }
    // The archive is not requested when nothing newer is in the feed.
    EXPECT_THAT(requestedPaths(), ElementsAre("/feed.json"));
    EXPECT_TRUE(updater.canCheckForUpdates.get());
}

INSTANTIATE_TEST_SUITE_P(SoftwareUpdater, UpToDate,
                         ::testing::Values(UpdateCheckKind::userInitiated,
                                           UpdateCheckKind::scheduled),
                         kindCaseName);

TEST_F(SoftwareUpdaterTest, AScheduledCheckIsSkippedWhileAutomaticChecksAreOffAndComesBack) {
    defaults_.set(SoftwareUpdater::automaticChecksKey, false);
    startedUpdater();
    // The timer is set even with automatic checks off. The setting is looked at when a check falls
    // due, which is why turning it on later needs no new start.
    ASSERT_EQ(clock_.nextDue(), clock_.start() + 60s);

    clock_.advanceBy(60s);
    // The next check is scheduled only once the due one has been handled.
    ASSERT_TRUE(waitFor([&] { return clock_.nextDue() == clock_.start() + 60s + 24h; }));
    // Delivers whatever the skipped check may still have queued, so the empty log proves that
    // nothing was asked or reported.
    drainMain();
    EXPECT_THAT(log_, IsEmpty());

    defaults_.set(SoftwareUpdater::automaticChecksKey, true);
    // The second check was set for 24 hours after the first, so this step lands exactly on it.
    clock_.advanceBy(24h);
    ASSERT_TRUE(waitForLine("offerUpdate 140 unasked"));
    EXPECT_THAT(log_, ElementsAre("mayCheck scheduled", "didFindValidUpdate 140",
                                  "offerUpdate 140 unasked"));
    EXPECT_THAT(requestedPaths(), ElementsAre("/feed.json"));
}

TEST_F(SoftwareUpdaterTest, ASecondCheckWhileOneRunsIsIgnored) {
    serveFeed({{"items", nlohmann::json::array()}});
    SoftwareUpdater& updater = startedUpdater();
    updater.checkForUpdates();
    // The flag drops within checkForUpdates() itself, before the context is iterated, so the next
    // call already finds a check running.
    EXPECT_FALSE(updater.canCheckForUpdates.get());
    updater.checkForUpdates();

    ASSERT_TRUE(waitFor([&] { return updater.canCheckForUpdates.get(); }));
    EXPECT_THAT(requestedPaths(), ElementsAre("/feed.json"));
    // One mayCheck line shows that the second call was dropped at once, neither queued nor put to
    // the delegate.
    EXPECT_THAT(log_, ElementsAre("mayCheck userInitiated", "didNotFindUpdate", "showUpToDate"));
}

TEST_F(SoftwareUpdaterTest, ADeclinedUpdateIsNeitherDownloadedNorStaged) {
    SoftwareUpdater& updater = startedUpdater();
    updater.checkForUpdates();
    ASSERT_TRUE(waitForLine("offerUpdate 140 asked"));
    // An open offer still counts as a running check, so no other can begin until it is answered.
    EXPECT_FALSE(updater.canCheckForUpdates.get());

    driver_.answers.at(0)(false);
    ASSERT_TRUE(waitFor([&] { return updater.canCheckForUpdates.get(); }));

    EXPECT_THAT(log_, ElementsAre("mayCheck userInitiated", "didFindValidUpdate 140",
                                  "offerUpdate 140 asked"));
    EXPECT_THAT(requestedPaths(), ElementsAre("/feed.json"));
    EXPECT_THAT(applications(), ElementsAre("Halcyra.app"));
    EXPECT_TRUE(workRootIsClean());
}

TEST_F(SoftwareUpdaterTest, AnOfferDroppedUnansweredCountsAsNotNow) {
    SoftwareUpdater& updater = startedUpdater();
    clock_.advanceBy(60s);
    ASSERT_TRUE(waitForLine("offerUpdate 140 unasked"));

    // Destroys the callback without calling it. The updater has to notice this, or it would wait
    // for an answer for good and canCheckForUpdates would stay false.
    driver_.answers.clear();
    ASSERT_TRUE(waitFor([&] { return updater.canCheckForUpdates.get(); }));
    EXPECT_THAT(requestedPaths(), ElementsAre("/feed.json"));
}

TEST_F(SoftwareUpdaterTest, AnAcceptedUpdateIsStagedAndTheRelaunchSwapsTheBundles) {
    SoftwareUpdater& updater = startedUpdater();
    acceptOffer();
    ASSERT_TRUE(waitForLine("postponeRelaunch 140"));

    EXPECT_THAT(log_, ElementsAre("mayCheck userInitiated", "didFindValidUpdate 140",
                                  "offerUpdate 140 asked", "dismissProgress",
                                  "willInstallUpdate 140", "postponeRelaunch 140"));
    ASSERT_FALSE(driver_.progress.empty());
    EXPECT_EQ(driver_.progress.front(), std::nullopt);
    EXPECT_EQ(driver_.progress.back(), 1.0);
    // An optional without a value sorts before any number, so the leading unknown step fits a
    // sorted list. The check then means that the fraction never falls.
    EXPECT_TRUE(std::is_sorted(driver_.progress.begin(), driver_.progress.end()));
    EXPECT_THAT(requestedPaths(), ElementsAre("/feed.json", kArchivePath));
    const auto staged = stagedBundle();
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(executableOf(*staged), "#!/bin/sh\necho new\n");
    // Until the relaunch is run the new bundle exists only in the staging folder, and the running
    // one is untouched.
    EXPECT_EQ(executableOf(bundle_), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(workRootIsClean());
    // A check is possible again while the update waits; it then leads back to the relaunch and not
    // to the feed.
    EXPECT_TRUE(updater.canCheckForUpdates.get());
    EXPECT_TRUE(relaunched_.empty());

    delegate_.relaunches.at(0)();
    // The install finishes later, on the iterated context, so the test waits for the terminate
    // action, which comes after the relaunch was recorded.
    ASSERT_TRUE(waitFor([&] { return terminations_ > 0; }));

    EXPECT_THAT(relaunched_, ElementsAre(bundle_));
    EXPECT_EQ(terminations_, 1);
    EXPECT_EQ(executableOf(bundle_), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(fs::exists(bundle_ / "Contents/Resources/new-only.txt"));
    // The old bundle is replaced as a whole: a file the release lacks must not survive.
    EXPECT_FALSE(fs::exists(bundle_ / "Contents/Resources/old-only.txt"));
    EXPECT_THAT(applications(), ElementsAre("Halcyra.app"));
    EXPECT_EQ(log_.back(), "didInstallUpdate 140");
}

TEST_F(SoftwareUpdaterTest, TheRelaunchStartsTheNewCopyOnceTheOldProcessHasEnded) {
    const fs::path marker = root_ / "started";
    // The script writes the path it was started by, so the marker shows both that the new copy ran
    // and that it ran from the installed place and not from the staging folder.
    setRelease(makeRelease("Halcyra.app", "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n"));
    // A process that has already ended stands in for this one.
    const pid_t ended = ::fork();
    // Leaves the child at once with _exit, so it runs none of the test program's exit handlers and
    // flushes none of its copied buffers.
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    // Reaping the child matters: until then it stays in the process table as a zombie, and its pid
    // would still look alive to a wait for its end.
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    // A waitFor other than 0 keeps makeUpdater() from putting in the recording relaunch.
    startedUpdater({.waitFor = ended});
    acceptOffer();
    ASSERT_TRUE(waitForLine("postponeRelaunch 140"));

    delegate_.relaunches.at(0)();
    ASSERT_TRUE(waitFor([&] { return !test::readFile(marker).empty(); }));

    EXPECT_EQ(test::readFile(marker), (bundle_ / "Contents/MacOS/Halcyra").string() + "\n");
    EXPECT_EQ(terminations_, 1);
}

// The install at quit runs on whichever thread ends the process, here while the main
// context is never iterated (a quit by signal while the main thread is stalled).
TEST_F(SoftwareUpdaterTest, AWaitingUpdateInstallsAtQuitWithoutARelaunch) {
    SoftwareUpdater& updater = startedUpdater();
    // Taken at the start, as the shell does, long before an update waits.
    const SoftwareUpdater::QuitInstall install = updater.quitInstaller();
    acceptOffer();
    ASSERT_TRUE(waitForLine("postponeRelaunch 140"));

    std::optional<SoftwareUpdater::QuitInstallReport> report;
    std::optional<SoftwareUpdater::QuitInstallReport> again;
    // The join blocks the test thread, so the main context cannot run in between. An install that
    // handed work to the main thread and waited for it would hang here.
    std::thread([&] {
        report = install();
        // The waiting update can be taken only once, so the second call has nothing to install and
        // gives no report.
        again = install();
    }).join();

    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->item.build, kNewBuild);
    EXPECT_TRUE(report->outcome.installed);
    EXPECT_EQ(report->outcome.failure, std::nullopt);
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(executableOf(bundle_), "#!/bin/sh\necho new\n");
    EXPECT_THAT(applications(), ElementsAre("Halcyra.app"));
    EXPECT_TRUE(relaunched_.empty());
    EXPECT_EQ(terminations_, 0);

    // The delegate's relaunch, run afterwards, finds nothing left to install or start.
    delegate_.relaunches.at(0)();
    // The relaunch still begins its usual work and blocks checks meanwhile. It finds that the
    // update has been taken and ends without installing, starting or terminating.
    EXPECT_FALSE(updater.canCheckForUpdates.get());
    ASSERT_TRUE(waitFor([&] { return updater.canCheckForUpdates.get(); }));
    EXPECT_TRUE(relaunched_.empty());
    EXPECT_EQ(terminations_, 0);
    // The install at quit gives its result through the report alone, so no didInstallUpdate line
    // follows.
    EXPECT_EQ(log_.back(), "postponeRelaunch 140");
}

TEST_F(SoftwareUpdaterTest, AtQuitNothingInstallsWhenNoUpdateWaitsOrTheUpdaterIsGone) {
    SoftwareUpdater& updater = startedUpdater();
    const SoftwareUpdater::QuitInstall install = updater.quitInstaller();
    // Started but with nothing staged, the installer does nothing.
    EXPECT_FALSE(install().has_value());
    acceptOffer();
    ASSERT_TRUE(waitForLine("postponeRelaunch 140"));

    // The installer may outlive the updater. It has to detect that and give no report, even though
    // an update was waiting when the updater went.
    updater_.reset();

    EXPECT_FALSE(install().has_value());
    EXPECT_EQ(executableOf(bundle_), "#!/bin/sh\necho old\n");
}

// A start removes what interrupted updates of earlier runs left (a download, an
// install killed before its clean-up), in the background.
TEST_F(SoftwareUpdaterTest, AStartClearsWhatInterruptedUpdatesLeft) {
    // The two names stand for the two kinds of leftover: a staging folder with a bundle inside,
    // and an old bundle moved aside under a name of its own.
    makeBundle(bundle_.parent_path() / ".Halcyra-update-1/Halcyra.app", "#!/bin/sh\necho half\n");
    makeBundle(bundle_.parent_path() / ".Halcyra-old-2", "#!/bin/sh\necho older\n");

    startedUpdater();

    // The clearing goes on in the background after start() has returned, so the test waits for it
    // before it looks at the running bundle.
    EXPECT_TRUE(waitFor([&] { return applications() == std::vector<std::string>{"Halcyra.app"}; }));
    EXPECT_EQ(executableOf(bundle_), "#!/bin/sh\necho old\n");
}

TEST_F(SoftwareUpdaterTest, ACheckThePersonAsksForWhileAnUpdateWaitsAsksToRelaunchAgain) {
    SoftwareUpdater& updater = startedUpdater();
    acceptOffer();
    ASSERT_TRUE(waitForLine("postponeRelaunch 140"));

    updater.checkForUpdates();

    // Read without waiting, so the second request is made inside checkForUpdates(). The single
    // mayCheck line shows that no new check was begun for it.
    EXPECT_EQ(delegate_.relaunches.size(), 2u);
    EXPECT_EQ(log_.back(), "postponeRelaunch 140");
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "mayCheck userInitiated"), 1);
}

// Declared ahead because the case struct names it in its function types, while the class itself
// needs the finished struct as its parameter.
class InstallFailure;

// Both functions get the fixture because addresses, lengths and signatures are known only once its
// server and archive exist.
struct InstallFailureCase {
    const char* name;
    std::function<void(InstallFailure&)> setUp;
    std::function<std::string(const InstallFailure&)> sentence;
};

// The public members open parts of the protected fixture to the case functions, which are not
// members of it.
class InstallFailure : public SoftwareUpdaterTest,
                       public ::testing::WithParamInterface<InstallFailureCase> {
public:
    // What the feed says of the release, changed.
    void announce(const char* key, nlohmann::json value) {
        // Changes one field and keeps the rest true, so the failure can come only from that field.
        item_[key] = std::move(value);
        serveFeed({{"items", {item_}}});
    }
    const std::string& archive() const { return archive_; }
    std::string address(const std::string& path) const { return server_.base() + path; }
    void release(const std::string& topFolder) {
        // Signs and measures the new archive again, so a bad folder inside it is reached only
        // after the length and signature checks have passed.
        setRelease(makeRelease(topFolder, "#!/bin/sh\necho new\n"));
    }
    std::string signatureOf(const std::string& bytes) const {
        return test::base64(key_.sign(bytes));
    }
};

TEST_P(InstallFailure, IsReportedAndLeavesTheBundleAndNoFolderBehind) {
    // Runs before the updater starts, so the first feed it reads is already the changed one.
    GetParam().setUp(*this);
    SoftwareUpdater& updater = startedUpdater();
    acceptOffer();
    const std::string sentence = GetParam().sentence(*this);
    ASSERT_TRUE(waitForLine("showError: " + sentence));

    // The missing willInstallUpdate line shows that each failure comes before the install begins.
    // Progress is dismissed first, then the delegate hears of the error, then the person.
    EXPECT_THAT(log_, ElementsAre("mayCheck userInitiated", "didFindValidUpdate 140",
                                  "offerUpdate 140 asked", "dismissProgress",
                                  "didFinishWithError: " + sentence, "showError: " + sentence));
    EXPECT_THAT(applications(), ElementsAre("Halcyra.app"));
    EXPECT_EQ(executableOf(bundle_), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(workRootIsClean());
    EXPECT_TRUE(updater.canCheckForUpdates.get());
}

// The sentence quotes the length from the feed, not the one received: for an archive of 900 bytes
// announced as 899 it says 899.
std::string wrongLength(std::size_t announced) {
    return "The update's download does not have the length the feed gives (" +
           std::to_string(announced) + " bytes); it was not installed.";
}

std::string fixed(const char* sentence) {
    return sentence;
}

INSTANTIATE_TEST_SUITE_P(
    SoftwareUpdater, InstallFailure,
    ::testing::Values(
        InstallFailureCase{
            "SignatureOfOtherBytes",
            [](InstallFailure& f) { f.announce("edSignature", f.signatureOf(f.archive() + "x")); },
            [](const InstallFailure&) {
                return fixed("The update's signature does not match; it was not installed.");
            }},
        InstallFailureCase{
            "LongerThanAnnounced",
            [](InstallFailure& f) { f.announce("length", f.archive().size() - 1); },
            [](const InstallFailure& f) { return wrongLength(f.archive().size() - 1); }},
        InstallFailureCase{
            "ShorterThanAnnounced",
            [](InstallFailure& f) { f.announce("length", f.archive().size() + 1); },
            [](const InstallFailure& f) { return wrongLength(f.archive().size() + 1); }},
        InstallFailureCase{"ArchiveMissing",
                           [](InstallFailure& f) { f.announce("url", f.address("/gone.zip")); },
                           [](const InstallFailure&) {
                               return fixed("The update could not be downloaded (HTTP 404).");
                           }},
        InstallFailureCase{
            "NoApplicationInside", [](InstallFailure& f) { f.release("Halcyra"); },
            [](const InstallFailure&) {
                return fixed(
                    "The update's archive does not hold exactly one application folder; it was "
                    "not installed.");
            }}),
    caseName<InstallFailureCase>);

class CheckFailure;

// Sentences here are fixed texts, unlike the install cases, because none of them depends on the
// fixture's port or archive.
struct CheckFailureCase {
    const char* name;
    UpdateCheckKind kind;
    std::function<void(CheckFailure&)> setUp;
    std::string sentence;
    // Whether the feed was asked for.
    bool fetched;
};

class CheckFailure : public SoftwareUpdaterTest,
                     public ::testing::WithParamInterface<CheckFailureCase> {
public:
    FakeDelegate& delegate() { return delegate_; }
    void answerFeed(const std::string& response) { serve("/feed.json", response); }
};

TEST_P(CheckFailure, IsShownOnlyWhenThePersonAsked) {
    const auto& c = GetParam();
    c.setUp(*this);
    SoftwareUpdater& updater = startedUpdater();

    if (c.kind == UpdateCheckKind::userInitiated) {
        updater.checkForUpdates();
    } else {
        clock_.advanceBy(60s);
    }
    ASSERT_TRUE(waitForLine("didFinishWithError: " + c.sentence));
    // The log is compared as a whole, so a showError still queued after the delegate's line has to
    // arrive first. For a scheduled check this is what proves that none comes.
    drainMain();

    // The mayCheck line is expected in every case, also without a feed or with a refused address,
    // so the delegate is asked before the feed address is judged.
    std::vector<std::string> expected{std::string("mayCheck ") + kindName(c.kind),
                                      "didFinishWithError: " + c.sentence};
    if (c.kind == UpdateCheckKind::userInitiated) expected.push_back("showError: " + c.sentence);
    EXPECT_EQ(log_, expected);
    // Refusals and unusable addresses must fail before any request; only a feed that answers badly
    // counts one.
    EXPECT_EQ(requestedPaths().size(), c.fetched ? 1u : 0u);
    EXPECT_TRUE(updater.canCheckForUpdates.get());
}

// Shared by the asked and the scheduled case, so the two differ only in who began the check.
void refuse(CheckFailure& f) {
    f.delegate().refusal = "Updates wait until the runs finish.";
}

INSTANTIATE_TEST_SUITE_P(
    SoftwareUpdater, CheckFailure,
    ::testing::Values(
        CheckFailureCase{"RefusedWhenAsked", UpdateCheckKind::userInitiated, refuse,
                         "Updates wait until the runs finish.", false},
        CheckFailureCase{"RefusedOnSchedule", UpdateCheckKind::scheduled, refuse,
                         "Updates wait until the runs finish.", false},
        CheckFailureCase{"NoFeed", UpdateCheckKind::userInitiated,
                         [](CheckFailure& f) { f.delegate().feed.reset(); },
                         "Updates are off: there is no update feed.", false},
        CheckFailureCase{"PlainHttpFeedElsewhere", UpdateCheckKind::userInitiated,
                         [](CheckFailure& f) {
                             f.delegate().feed = Url::parse("http://updates.example.com/feed.json");
                         },
                         "The update feed address http://updates.example.com/feed.json is not "
                         "an https address.",
                         false},
        CheckFailureCase{"FeedAnswersWithAnError", UpdateCheckKind::userInitiated,
                         [](CheckFailure& f) { f.answerFeed(test::httpResponse(500, "{}")); },
                         "The update feed could not be read (HTTP 500).", true},
        CheckFailureCase{"FeedIsNoFeed", UpdateCheckKind::scheduled,
                         [](CheckFailure& f) {
                             f.answerFeed(
                                 test::httpResponse(200, "<html>moved</html>", "text/html"));
                         },
                         "The update feed is not in the expected format.", true}),
    caseName<CheckFailureCase>);

// Each case is given the running bundle's path.
struct StartCase {
    const char* name;
    std::function<void(const fs::path& bundle, SoftwareUpdater::Options&)> setUp;
    std::function<std::string(const fs::path& bundle)> sentence;
};

class StartRefusal : public SoftwareUpdaterTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartRefusal, LeavesTheUpdaterUnableToCheck) {
    SoftwareUpdater::Options options;
    GetParam().setUp(bundle_, options);
    SoftwareUpdater& updater = makeUpdater(std::move(options));

    // The result of start() is the sentence for the person; no value would mean that it started.
    EXPECT_EQ(updater.start(), GetParam().sentence(bundle_));

    EXPECT_FALSE(updater.canCheckForUpdates.get());
    updater.checkForUpdates();
    // Well past both the first check at 60 seconds and the next one 24 hours later, so a timer set
    // in spite of the refusal would have fired.
    clock_.advanceBy(48h);
    drainMain();
    EXPECT_THAT(log_, IsEmpty());
    // No timer is left at all, which is stricter than a check that runs and is then refused.
    EXPECT_EQ(clock_.nextDue(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    SoftwareUpdater, StartRefusal,
    ::testing::Values(StartCase{"BundleNotWritable",
                                [](const fs::path& bundle, SoftwareUpdater::Options& options) {
                                    // The writability test is replaced and the real permissions
                                    // stay, since a root user could write to the folder whatever
                                    // its mode says. Only the one path is refused, so the sentence
                                    // must name it.
                                    options.isWritable = [bundle](const fs::path& folder) {
                                        return folder != bundle;
                                    };
                                },
                                [](const fs::path& bundle) {
                                    return "Halcyra cannot update itself here: " + bundle.string() +
                                           " is not writable.";
                                }},
                      StartCase{"ApplicationsFolderNotWritable",
                                [](const fs::path& bundle, SoftwareUpdater::Options& options) {
                                    // The swap needs the folder around the bundle too, so a
                                    // writable bundle alone is not enough.
                                    options.isWritable = [bundle](const fs::path& folder) {
                                        return folder != bundle.parent_path();
                                    };
                                },
                                [](const fs::path& bundle) {
                                    return "Halcyra cannot update itself here: " +
                                           bundle.parent_path().string() + " is not writable.";
                                }},
                      StartCase{"FileInsteadOfBundle",
                                [](const fs::path& bundle, SoftwareUpdater::Options&) {
                                    // The path still exists afterwards but as a plain file, so a
                                    // check for existence alone would accept it.
                                    fs::remove_all(bundle);
                                    test::writeFile(bundle, "not a bundle");
                                },
                                [](const fs::path& bundle) {
                                    return "Halcyra cannot update itself here: " + bundle.string() +
                                           " is not a folder.";
                                }}),
    caseName<StartCase>);

TEST_F(SoftwareUpdaterTest, AnUpdaterWithoutAValidKeyDoesNotStart) {
    // Built directly because makeUpdater() always passes the fixture's valid key. The clock is the
    // only option this test sets.
    updater_ = std::make_unique<SoftwareUpdater>(bundle_, kCurrentBuild, "bm90IGEga2V5", &defaults_,
                                                 &delegate_, &driver_, main_,
                                                 SoftwareUpdater::Options{.clock = &clock_});
    EXPECT_EQ(updater_->start(),
              "Halcyra cannot update itself: this build's update signing key is not valid.");
    EXPECT_FALSE(updater_->canCheckForUpdates.get());
}

struct AutomaticCase {
    const char* name;
    // No value leaves the key unset, which differs from a stored false: unset means on.
    std::optional<nlohmann::json> stored;
    bool checks;
};

class AutomaticChecks : public SoftwareUpdaterTest,
                        public ::testing::WithParamInterface<AutomaticCase> {};

TEST_P(AutomaticChecks, FollowTheDefaultsAndAreOnUntilTurnedOff) {
    if (GetParam().stored) defaults_.set(SoftwareUpdater::automaticChecksKey, *GetParam().stored);
    // Asked of an updater that was not started, so the answer comes from the defaults and not from
    // a running schedule.
    EXPECT_EQ(makeUpdater().automaticallyChecksForUpdates(), GetParam().checks);
}

INSTANTIATE_TEST_SUITE_P(SoftwareUpdater, AutomaticChecks,
                         ::testing::Values(AutomaticCase{"Absent", std::nullopt, true},
                                           AutomaticCase{"Off", false, false},
                                           AutomaticCase{"On", true, true},
                                           AutomaticCase{"OffAsText", "NO", false}),
                         caseName<AutomaticCase>);

TEST_F(SoftwareUpdaterTest, ClearingTheFeedAddressGivesBackTheTextItWas) {
    SoftwareUpdater& updater = makeUpdater();
    defaults_.set(SoftwareUpdater::feedURLKey, "http://127.0.0.1:8123/feed.json");
    // The removed text is handed back, so a caller can still say which address was set.
    EXPECT_EQ(updater.clearFeedURLFromUserDefaults(), "http://127.0.0.1:8123/feed.json");
    EXPECT_EQ(defaults_.value(SoftwareUpdater::feedURLKey), std::nullopt);

    // A value that is not text is removed as well, but there is no text to give back.
    defaults_.set(SoftwareUpdater::feedURLKey, 42);
    EXPECT_EQ(updater.clearFeedURLFromUserDefaults(), std::nullopt);
    EXPECT_EQ(defaults_.value(SoftwareUpdater::feedURLKey), std::nullopt);
}

}  // namespace
}  // namespace halcyra

#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/Observable.h"
#include "core/base/ThreadAffinity.h"
#include "core/platform/MainThread.h"
#include "core/platform/MonotonicClock.h"
#include "core/platform/UserDefaults.h"
#include "core/update/StagedUpdate.h"
#include "core/update/UpdaterDelegate.h"
#include "core/update/UserDriver.h"

namespace halcyra {

// How a SoftwareUpdater reaches the system, with the real one as the default of each.
struct SoftwareUpdaterOptions {
    using Duration = MonotonicClock::Duration;

    // Where each download gets its work folder ("halcyra-update-" + a random UUID);
    // empty: the user's temporary folder.
    std::filesystem::path workRoot;
    // Asks the application to quit; called once the relaunch is under way.
    std::function<void()> terminate;
    // Starts the bundle at the given path once this process has ended; none when
    // started, else the reason as a clause. Empty: relaunchWhenGone(bundle, waitFor).
    std::function<std::optional<std::string>(const std::filesystem::path& bundle)> relaunch;
    // The process the default relaunch waits for; 0: this one.
    pid_t waitFor = 0;
    // Whether a folder may be written into; empty: LaunchLocation::defaultIsWritable.
    std::function<bool(const std::filesystem::path& folder)> isWritable;
    // The clock of the scheduled checks; null: systemClock().
    MonotonicClock* clock = nullptr;
    Duration firstCheckDelay = std::chrono::seconds(60);
    Duration checkInterval = std::chrono::hours(24);
    // The feed request, and the archive download, must end within these.
    std::chrono::milliseconds feedLimit = std::chrono::seconds(30);
    std::chrono::milliseconds downloadLimit = std::chrono::minutes(30);
};

// The application's updater: checks the feed (on request, and on a schedule while
// automatic checks are on), offers a newer release, and when the person accepts
// downloads it, checks its Ed25519 signature, unpacks it next to the running bundle
// and, once the delegate lets it, swaps the bundles, starts the new copy and asks the
// application to quit. An update the delegate keeps postponing installs at quit
// (quitInstaller). Each start removes what interrupted updates of earlier runs left
// next to the bundle (StagedUpdate::recoverLeftovers, on the blocking pool).
//
// A check, in order: the delegate's mayCheck (a refusal is the check's error), its
// feedURL (none: "Updates are off: there is no update feed."), the feed (https, or
// http to this computer), the newest release above the running build. Nothing newer:
// didNotFindUpdate, and showUpToDate when the person asked. Newer: didFindValidUpdate
// and offerUpdate. Accepted: the download with its progress, then dismissProgress;
// then willInstallUpdate and postponeRelaunch; the relaunch's install reports
// didInstallUpdate. Any failure: didFinishWithError with a
// finished sentence, and showError when the person asked. Only one check runs at a
// time; another asked for meanwhile is ignored. While an update waits to be
// installed no new check runs: a check the person asks for asks the delegate again
// whether to relaunch now.
//
// Thread affinity: the main thread, for construction, every member and every call to
// the delegate and the user driver; network and file work runs on the blocking pool.
// The delegate, the user driver, the defaults and `main` must outlive the updater;
// `main` must also outlive work still under way when the updater goes (its
// completions are posted there and then do nothing). Destroying the updater stops a
// download and gives up an update that was not installed.
class SoftwareUpdater {
public:
    using Options = SoftwareUpdaterOptions;

    // The user-defaults keys: whether scheduled checks run (absent: they do), and a
    // feed address a tester set (read by the delegate, cleared here).
    static constexpr char automaticChecksKey[] = "updates.automaticChecks";
    static constexpr char feedURLKey[] = "updates.feedURL";

    // `bundle`: the running application's ".app" folder. `currentBuild`: its build
    // number, compared with the feed's. `publicKey`: standard base64 of the 32-byte
    // Ed25519 public key updates are signed with. Nothing starts until `start`.
    SoftwareUpdater(std::filesystem::path bundle, std::string currentBuild, std::string publicKey,
                    UserDefaults* defaults, UpdaterDelegate* delegate, UserDriver* driver,
                    MainThread& main, Options options);
    ~SoftwareUpdater();
    SoftwareUpdater(const SoftwareUpdater&) = delete;
    SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;

    // Makes checks possible and starts the schedule: the first scheduled check after
    // firstCheckDelay, then one every checkInterval, each only while
    // automaticallyChecksForUpdates(). None on success (also when already started),
    // else the sentence saying why this copy cannot update itself: "Halcyra cannot
    // update itself here: FOLDER is not writable." (the bundle or the folder holding
    // it), "… FOLDER is not a folder.", or "Halcyra cannot update itself: this build's
    // update signing key is not valid.".
    std::optional<std::string> start();

    // A check the person asked for. Ignored before `start` and while a check runs.
    void checkForUpdates();

    // True once started and while no check, download or install runs.
    ObservableProperty<bool> canCheckForUpdates{false};

    // The defaults' automaticChecksKey read as a Boolean; true when absent.
    bool automaticallyChecksForUpdates() const;

    // Removes feedURLKey from the defaults; the value it had when that was a text.
    std::optional<std::string> clearFeedURLFromUserDefaults();

    // What an install at the process's end did: the update, and how it went.
    struct QuitInstallReport {
        UpdateItem item;
        StagedUpdate::Outcome outcome;
    };
    // Installs the update that waits, without relaunching, for whatever ends the
    // process; none when no update waits (none was staged, or it was installed or
    // given up, or the updater is gone). An install already under way is waited for.
    using QuitInstall = std::function<std::optional<QuitInstallReport>()>;

    // The install at quit, as the person was told ("installs the next time you quit").
    // Made on the main thread; the action may run on any thread, while the main thread
    // is stalled, and after the updater is gone: it reads only the update handed over
    // when the update started waiting, and reports to nobody but its caller.
    QuitInstall quitInstaller() const;

    // The state that work under way shares with the updater; defined in the source.
    struct Core;

private:
    ThreadAffinity affinity_;
    std::shared_ptr<Core> core_;
};

}  // namespace halcyra

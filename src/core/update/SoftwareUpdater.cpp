/*
 * Carries an update from the feed check through the offer, download and unpacking to the install
 * and restart. The state sits in a shared Core that coroutines and callbacks keep alive or watch
 * weakly, so work may finish after the updater is gone; they therefore test for that again after a
 * wait or a delegate call. Coroutines run on the main thread and hand blocking steps to the
 * blocking pool. One busy flag spans a check, its open offer and the download, and is raised again
 * for the relaunch. An unpacked update is also published to a locked holder, from which a quit can
 * install it.
 */
#include "core/update/SoftwareUpdater.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "core/base/RandomUuid.h"
#include "core/base/Relaunch.h"
#include "core/base/WorkFolder.h"
#include "core/platform/Pools.h"
#include "core/platform/UserAccount.h"
#include "core/shell/LaunchLocation.h"
#include "core/supervision/LockedValue.h"
#include "core/update/StagedUpdate.h"
#include "core/update/UpdateArchive.h"
#include "core/update/UpdateDownload.h"
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateSignature.h"

namespace halcyra {

namespace fs = std::filesystem;

// Fields marked const are read by blocking work too; everything else is the main
// thread's alone.
struct SoftwareUpdater::Core : std::enable_shared_from_this<Core> {
    Core(SoftwareUpdater* updater, fs::path bundlePath, std::string build, std::string key,
         UserDefaults* userDefaults, UpdaterDelegate* updaterDelegate, UserDriver* userDriver,
         MainThread& mainThread, Options givenOptions)
        : owner(updater),
          bundle(std::move(bundlePath)),
          currentBuild(std::move(build)),
          publicKey(std::move(key)),
          defaults(userDefaults),
          delegate(updaterDelegate),
          driver(userDriver),
          main(mainThread),
          options(std::move(givenOptions)) {}

    // Null once the updater is gone: work finishing later then tells nobody.
    SoftwareUpdater* owner;
    const fs::path bundle;
    const std::string currentBuild;
    const std::string publicKey;
    // The defaults, delegate and driver are not owned and are used without a null check, so they
    // must be set and must outlive the work that still calls them.
    UserDefaults* const defaults;
    UpdaterDelegate* const delegate;
    UserDriver* const driver;
    // A reference that background work posts to, so the main thread object must outlive this Core.
    MainThread& main;
    const Options options;

    // Set once by start, after its checks have passed; until then beginCheck does nothing.
    bool started = false;
    // True from beginCheck until the check ends without an offer, the offer is declined or the
    // download finishes, and again while runRelaunch installs. Whoever ends such a stretch must
    // clear it, or further checks are ignored.
    bool busy = false;
    // Holds the one pending timer; scheduleCheck replaces it and the updater's destructor cancels
    // it.
    std::unique_ptr<MonotonicClock::Alarm> alarm;
    std::shared_ptr<StagedUpdate> staged;
    // The same update for the install at quit, which may run on any thread.
    const std::shared_ptr<LockedValue<std::shared_ptr<StagedUpdate>>> waiting =
        std::make_shared<LockedValue<std::shared_ptr<StagedUpdate>>>(nullptr);
    // Set when the updater goes; a download under way stops at its next piece.
    std::atomic<bool> stop{false};

    // Main thread only, because the owner pointer is not atomic. Work on the blocking pool looks
    // at the stop flag instead.
    bool gone() const { return owner == nullptr; }

    MonotonicClock& clock() const {
        return options.clock != nullptr ? *options.clock : systemClock();
    }

    // Publishes the flag together with started, so start also calls this with false just to turn
    // canCheckForUpdates on.
    void setBusy(bool value) {
        busy = value;
        if (owner != nullptr) owner->canCheckForUpdates.set(started && !busy);
    }

    // The delegate hears of each failure passed here, the person only of one in a check they asked
    // for. The delegate call may destroy the updater, hence the test before the driver is used.
    void fail(UpdateCheckKind kind, const std::string& sentence) {
        delegate->didFinishWithError(sentence);
        if (!gone() && kind == UpdateCheckKind::userInitiated) driver->showError(sentence);
    }

    bool automaticChecks() const {
        // Absent means on: the person has to turn checks off, not on.
        if (!defaults->value(automaticChecksKey)) return true;
        return defaults->boolValue(automaticChecksKey);
    }

    void scheduleCheck(Options::Duration delay);
    void scheduledCheckDue();
    void beginCheck(UpdateCheckKind kind);
    void answered(const UpdateItem& item, UpdateCheckKind kind, bool install);
    void askToRelaunch();
    void installAndRelaunch(const std::shared_ptr<StagedUpdate>& update);
};

namespace {

using Core = SoftwareUpdater::Core;

// The offer's answer, taken once from whichever thread gives it; an offer dropped
// unanswered counts as "not now", so that the next check is not blocked forever.
class PendingAnswer {
public:
    PendingAnswer(std::weak_ptr<Core> core, UpdateItem item, UpdateCheckKind kind)
        : core_(std::move(core)), item_(std::move(item)), kind_(kind) {}
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer() { give(false); }

    // The first call wins: after give(true), the destructor's give(false) finds the flag already
    // set and returns. The answer is only posted from here, as this may be any thread; whether the
    // updater still exists is tested by answered on the main thread.
    void give(bool install) {
        if (answered_.exchange(true)) return;
        auto core = core_.lock();
        if (!core) return;
        core->main.post(
            [core, item = item_, kind = kind_, install] { core->answered(item, kind, install); });
    }

private:
    std::weak_ptr<Core> core_;
    const UpdateItem item_;
    const UpdateCheckKind kind_;
    std::atomic<bool> answered_{false};
};

// The result of preparing: either a staged update with an empty failure, or no staged update and a
// sentence that says why.
struct Prepared {
    std::shared_ptr<StagedUpdate> staged;
    std::string failure;
};

// Removes a folder on every way out unless told it is kept.
class FolderGuard {
public:
    explicit FolderGuard(fs::path path) : path_(std::move(path)) {}
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    ~FolderGuard() {
        if (path_.empty()) return;
        // A destructor must not throw, so a folder that cannot be removed is left where it is.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // An empty path is the mark for "kept"; the destructor then removes nothing.
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// Download, signature, unpacking: everything between the person's yes and an update
// that waits next to the bundle. Blocking; on the blocking pool.
Prepared prepare(const Core& core, const UpdateItem& item,
                 const UpdateDownload::Progress& progress) {
    // Tested before anything is downloaded. In the sentence, the shift by 30 divides by
    // 1073741824, so a limit of 2147483648 bytes would read as 2 GB.
    if (item.length > UpdateSignature::maxFileSize) {
        return {.failure = "The update is larger than " +
                           std::to_string(UpdateSignature::maxFileSize >> 30) +
                           " GB; it was not installed."};
    }
    const fs::path root =
        core.options.workRoot.empty() ? userTemporaryDirectory() : core.options.workRoot;
    const WorkFolder work(root / ("halcyra-update-" + randomUuid()));
    std::error_code error;
    fs::create_directories(work.path(), error);
    if (error) {
        return {.failure = "The update could not be saved: " + work.path().string() + ": " +
                           error.message() + "."};
    }
    const fs::path archive = work.path() / "update.zip";
    if (auto failure = UpdateDownload::fetchArchive(
            item.url, item.length, archive, core.options.downloadLimit, progress, core.stop)) {
        return {.failure = std::move(*failure)};
    }
    // Must stay ahead of the unpacking, so that no content of an archive with a wrong signature is
    // written next to the bundle.
    if (!UpdateSignature::verify(core.publicKey, item.edSignature, archive)) {
        return {.failure = "The update's signature does not match; it was not installed."};
    }

    StagedUpdate::recoverLeftovers(core.bundle);
    // Staged in the bundle's own parent folder, because the install works by renaming within that
    // folder. The random suffix keeps two preparations from sharing a name.
    const fs::path staging =
        core.bundle.parent_path() / (StagedUpdate::stagingPrefix + randomUuid());
    // Plain mkdir fails when the folder already exists, so what follows works in a folder made
    // here. The guard comes only after it succeeds and thus never removes a folder someone else
    // made.
    if (::mkdir(staging.c_str(), 0755) != 0) {
        return {.failure = "The update could not be unpacked: " + staging.string() + ": " +
                           std::generic_category().message(errno) + "."};
    }
    FolderGuard stagingGuard(staging);
    // Made before the unpacking, so that its lock keeps another shell's start from
    // taking the folder for a leftover.
    auto staged = std::make_shared<StagedUpdate>(item, core.bundle, staging);
    // Only the archive's own failure is turned into a sentence here. Other exceptions pass on to
    // prepareNoThrow, and the guard removes the staging folder on that way out too.
    try {
        UpdateArchive::unpack(archive, staged->stagedBundle());
    } catch (const UpdateArchive::Failure& failure) {
        return {.failure = failure.what()};
    }
    // The updater may have gone during the unpacking. Returning before keep lets the guard delete
    // the folder; if it goes after this line, runInstall discards the staged update instead.
    if (core.stop.load()) return {.failure = "The download was stopped."};
    stagingGuard.keep();
    return {.staged = std::move(staged)};
}

// Turns what prepare throws into a failure sentence, because runInstall awaits this without a
// catch of its own and must still dismiss the progress and clear the busy flag.
Prepared prepareNoThrow(const Core& core, const UpdateItem& item,
                        const UpdateDownload::Progress& progress) noexcept {
    try {
        return prepare(core, item, progress);
    } catch (const std::bad_alloc&) {
        return {.failure = "There is not enough memory to prepare the update."};
    } catch (const std::exception& error) {
        return {.failure = std::string("The update could not be prepared: ") + error.what() + "."};
    } catch (...) {
        return {.failure = "The update could not be prepared."};
    }
}

// Posts the download's progress to the user driver in whole percent, so that a fast
// download does not flood the main thread with thousands of updates.
UpdateDownload::Progress progressReporter(std::shared_ptr<Core> core,
                                          std::shared_ptr<const UpdateItem> item) {
    return [core = std::move(core), item = std::move(item),
            shown = std::int64_t{-1}](std::int64_t received) mutable {
        // Integer division rounds down, and starting from -1 lets 0 percent through. With a length
        // of 2000, 0 bytes posts a fraction of 0, 19 bytes is still 0 percent and is dropped, and
        // 20 bytes is 1 percent and posts 0.01.
        const std::int64_t percent = received * 100 / item->length;
        if (percent == shown) return;
        shown = percent;
        const double fraction = static_cast<double>(received) / static_cast<double>(item->length);
        core->main.post([core, item, fraction] {
            if (!core->gone()) core->driver->showDownloading(*item, fraction);
        });
    };
}

// The check up to the offer. True when an offer is out: the check stays busy until
// it is answered.
asio::awaitable<bool> checkSteps(std::shared_ptr<Core> core, UpdateCheckKind kind) {
    if (auto refusal = core->delegate->mayCheck(kind)) {
        core->fail(kind, *refusal);
        co_return false;
    }
    const auto feed = core->delegate->feedURL();
    if (!feed) {
        core->fail(kind, "Updates are off: there is no update feed.");
        co_return false;
    }
    auto fetching = runBlocking(
        blockingPool(),
        [address = *feed, limit = core->options.feedLimit] {
            return UpdateDownload::fetchFeed(address, limit);
        },
        asio::use_awaitable);
    const UpdateDownload::Feed answer = co_await std::move(fetching);
    // The main thread was free during the wait, so the updater may have been destroyed; the
    // delegate and driver are then left alone.
    if (core->gone()) co_return false;
    if (!answer.body) {
        core->fail(kind, answer.failure);
        co_return false;
    }
    const auto items = UpdateFeed::parse(*answer.body);
    if (!items) {
        core->fail(kind, "The update feed is not in the expected format.");
        co_return false;
    }
    const auto found = UpdateFeed::newest(*items, core->currentBuild);
    if (!found) {
        core->delegate->didNotFindUpdate();
        if (!core->gone() && kind == UpdateCheckKind::userInitiated) core->driver->showUpToDate();
        co_return false;
    }
    core->delegate->didFindValidUpdate(*found);
    if (core->gone()) co_return false;
    // The callback shares ownership of the pending answer. When its last copy is dropped without a
    // call, the destructor answers "not now" and the busy flag is released.
    auto pending = std::make_shared<PendingAnswer>(core, *found, kind);
    core->driver->offerUpdate(*found, kind == UpdateCheckKind::userInitiated,
                              [pending](bool install) { pending->give(install); });
    co_return true;
}

asio::awaitable<void> runCheck(std::shared_ptr<Core> core, UpdateCheckKind kind) {
    bool offered = false;
    std::optional<std::string> failure;
    try {
        auto stepping = checkSteps(core, kind);
        offered = co_await std::move(stepping);
    } catch (const std::exception& error) {
        failure = std::string("The update check failed: ") + error.what() + ".";
    }
    // Once the updater is gone there is no flag to clear and nobody to tell. Otherwise the failure
    // is reported first and the flag cleared after it; with an offer out, clearing it is left to
    // answered or runInstall.
    if (core->gone()) co_return;
    if (failure) core->fail(kind, *failure);
    if (!offered) core->setBusy(false);
}

asio::awaitable<void> runInstall(std::shared_ptr<Core> core, UpdateItem item,
                                 UpdateCheckKind kind) {
    core->driver->showDownloading(item, std::nullopt);
    auto shown = std::make_shared<const UpdateItem>(item);
    auto preparing = runBlocking(
        blockingPool(),
        [core, shown, progress = progressReporter(core, shown)] {
            return prepareNoThrow(*core, *shown, progress);
        },
        asio::use_awaitable);
    const Prepared prepared = co_await std::move(preparing);
    // The updater's destructor could not discard this update, as it had not been stored in the
    // Core yet. It is done here, on the blocking pool because removing the folder can take long.
    if (core->gone()) {
        if (prepared.staged) {
            asio::post(blockingPool().executor(),
                       [staged = prepared.staged] { staged->discard(); });
        }
        co_return;
    }
    core->driver->dismissProgress();
    if (!prepared.staged) {
        if (!core->gone()) core->fail(kind, prepared.failure);
        if (!core->gone()) core->setBusy(false);
        co_return;
    }
    // Stored, published for a quit and the busy flag cleared before the delegate is told, so that
    // whatever the delegate does in that call, even starting a quit, already finds the update
    // waiting.
    core->staged = prepared.staged;
    core->waiting->set(prepared.staged);
    core->setBusy(false);
    core->delegate->willInstallUpdate(item);
    if (!core->gone()) core->askToRelaunch();
}

asio::awaitable<void> runRelaunch(std::shared_ptr<Core> core,
                                  std::shared_ptr<StagedUpdate> update) {
    auto installing = runBlocking(
        blockingPool(), [update] { return update->install(); }, asio::use_awaitable);
    StagedUpdate::Outcome outcome;
    std::optional<std::string> unexpected;
    try {
        outcome = co_await std::move(installing);
    } catch (const std::exception& error) {
        unexpected = std::string("The update could not be installed: ") + error.what() + ".";
    }
    if (core->gone()) co_return;
    core->setBusy(false);
    // An exception is folded into the outcome, so that both kinds of failure take the one path
    // below. They go to the delegate alone; unlike in fail, the driver shows nothing.
    if (unexpected) outcome.failure = std::move(unexpected);
    if (outcome.failure) {
        core->delegate->didFinishWithError(*outcome.failure);
        co_return;
    }
    // Installed already (at an earlier call, or by a quit under way): nothing to start.
    if (!outcome.installed) co_return;
    core->delegate->didInstallUpdate(update->item(), outcome.inTwoSteps);
    if (core->gone()) co_return;
    const auto& relaunch = core->options.relaunch;
    // Either way the result is none on success and a sentence on failure; an empty relaunch option
    // selects relaunchWhenGone. The restart is arranged before terminate is called, while a
    // failure can still be reported.
    const auto failure =
        relaunch ? relaunch(core->bundle) : relaunchWhenGone(core->bundle, core->options.waitFor);
    if (failure) {
        // Quitting now would leave the person with no Halcyra running at all.
        core->delegate->didFinishWithError(
            "The update is installed, but Halcyra could not restart (" + *failure +
            "). Quit and open Halcyra again to use the new version.");
        co_return;
    }
    if (core->options.terminate) core->options.terminate();
}

}  // namespace

void Core::scheduleCheck(Options::Duration delay) {
    // The timer holds the Core weakly, so a pending check does not keep it alive. The weak pointer
    // is locked only on the main thread, and the main thread object is captured separately because
    // the Core may be gone when the timer fires.
    std::weak_ptr<Core> weak = weak_from_this();
    MainThread* mainThread = &main;
    // The clock's timers run on the shared pool; the check itself belongs to the main
    // thread.
    alarm = clock().schedule(sharedPool().executor(), clock().now() + delay, [weak, mainThread] {
        mainThread->post([weak] {
            if (auto core = weak.lock()) core->scheduledCheckDue();
        });
    });
}

void Core::scheduledCheckDue() {
    if (gone()) return;
    // The next check is set up first, whatever becomes of this one. The setting is read afresh at
    // each due time, so checks turned off and later on again resume without a restart.
    scheduleCheck(options.checkInterval);
    if (automaticChecks()) beginCheck(UpdateCheckKind::scheduled);
}

void Core::beginCheck(UpdateCheckKind kind) {
    if (gone() || !started) return;
    // An update that already waits is not looked for again: a check by the person repeats the
    // relaunch question, a scheduled one ends silently. The busy test keeps the question from
    // coming up while an install runs.
    if (staged && staged->isPending()) {
        if (kind == UpdateCheckKind::userInitiated && !busy) askToRelaunch();
        return;
    }
    if (busy) return;
    setBusy(true);
    auto checking = runCheck(shared_from_this(), kind);
    asio::co_spawn(main.executor(), std::move(checking), asio::detached);
}

void Core::answered(const UpdateItem& item, UpdateCheckKind kind, bool install) {
    if (gone()) return;
    if (!install) {
        setBusy(false);
        return;
    }
    // The busy flag stays set from the check, so no second check can start between the yes and the
    // end of the download.
    auto installing = runInstall(shared_from_this(), item, kind);
    asio::co_spawn(main.executor(), std::move(installing), asio::detached);
}

void Core::askToRelaunch() {
    const std::shared_ptr<StagedUpdate> update = staged;
    std::weak_ptr<Core> weak = weak_from_this();
    // Shared by all copies of the callback, so one question leads to at most one relaunch. A
    // repeated question gets a flag of its own; should both callbacks run, the later install
    // reports neither success nor failure and runRelaunch stops there.
    auto ran = std::make_shared<bool>(false);
    delegate->postponeRelaunch(update->item(), [weak, update, ran] {
        if (std::exchange(*ran, true)) return;
        auto core = weak.lock();
        if (!core || core->gone()) return;
        assert(core->main.isCurrent() && "the relaunch runs on the main thread");
        core->installAndRelaunch(update);
    });
}

void Core::installAndRelaunch(const std::shared_ptr<StagedUpdate>& update) {
    setBusy(true);
    auto relaunching = runRelaunch(shared_from_this(), update);
    asio::co_spawn(main.executor(), std::move(relaunching), asio::detached);
}

SoftwareUpdater::SoftwareUpdater(fs::path bundle, std::string currentBuild, std::string publicKey,
                                 UserDefaults* defaults, UpdaterDelegate* delegate,
                                 UserDriver* driver, MainThread& main, Options options)
    : core_(std::make_shared<Core>(this, std::move(bundle), std::move(currentBuild),
                                   std::move(publicKey), defaults, delegate, driver, main,
                                   std::move(options))) {}

SoftwareUpdater::~SoftwareUpdater() {
    affinity_.assertOwnerThread();
    // Clearing the owner comes first, so that whatever resumes later on the main thread sees the
    // updater as gone. The holder is emptied before the discard is posted, so a quit that asks
    // from then on finds no update that is about to be removed.
    core_->owner = nullptr;
    core_->stop = true;
    core_->waiting->set(nullptr);
    if (core_->alarm) core_->alarm->cancel();
    // An install under way finishes first and leaves nothing to discard; the folder
    // can be large, so the main thread does not wait for its removal.
    if (auto staged = core_->staged) {
        asio::post(blockingPool().executor(), [staged] { staged->discard(); });
    }
}

std::optional<std::string> SoftwareUpdater::start() {
    affinity_.assertOwnerThread();
    Core& core = *core_;
    if (core.started) return std::nullopt;
    // Each refusal below returns before started is set, so a refused updater never checks and
    // start may be called again. A second start after a success changes nothing and returns none.
    const auto key = UpdateSignature::decodeBase64(core.publicKey);
    if (!key || key->size() != UpdateSignature::publicKeySize) {
        return std::string(
            "Halcyra cannot update itself: this build's update signing key is not valid.");
    }
    std::error_code error;
    // With the error code passed in, a path that is missing or cannot be examined counts as no
    // folder instead of throwing.
    if (!fs::is_directory(core.bundle, error)) {
        return "Halcyra cannot update itself here: " + core.bundle.string() + " is not a folder.";
    }
    const auto& isWritable = core.options.isWritable;
    // Replacing the bundle renames it within its folder: both must be writable.
    for (const fs::path& folder : {core.bundle, core.bundle.parent_path()}) {
        const bool writable =
            isWritable ? isWritable(folder) : LaunchLocation::defaultIsWritable(folder);
        if (!writable) {
            return "Halcyra cannot update itself here: " + folder.string() + " is not writable.";
        }
    }
    // Must precede setBusy, which publishes started and not busy; in the other order
    // canCheckForUpdates would stay false.
    core.started = true;
    core.setBusy(false);
    core.scheduleCheck(core.options.firstCheckDelay);
    // Off the main thread: an old bundle is as large as the application. A download of
    // this run holds its staging folder, so the two never meet.
    asio::post(blockingPool().executor(),
               [bundle = core.bundle] { StagedUpdate::recoverLeftovers(bundle); });
    return std::nullopt;
}

void SoftwareUpdater::checkForUpdates() {
    affinity_.assertOwnerThread();
    core_->beginCheck(UpdateCheckKind::userInitiated);
}

bool SoftwareUpdater::automaticallyChecksForUpdates() const {
    return core_->automaticChecks();
}

std::optional<std::string> SoftwareUpdater::clearFeedURLFromUserDefaults() {
    // Read before the removal, which would otherwise lose the value to return.
    auto previous = core_->defaults->stringValue(feedURLKey);
    core_->defaults->remove(feedURLKey);
    return previous;
}

SoftwareUpdater::QuitInstall SoftwareUpdater::quitInstaller() const {
    affinity_.assertOwnerThread();
    // Captures the holder alone and not the Core, so the closure may be called from another thread
    // and after the updater has gone, when the emptied holder makes it return none.
    return [waiting = core_->waiting]() -> std::optional<QuitInstallReport> {
        const auto staged = waiting->get();
        if (!staged) return std::nullopt;
        auto outcome = staged->install();
        // Neither installed nor failed means that an earlier install already dealt with this
        // update, so there is nothing to report.
        if (!outcome.installed && !outcome.failure) return std::nullopt;
        return QuitInstallReport{staged->item(), std::move(outcome)};
    };
}

}  // namespace halcyra

#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/base/Url.h"
#include "core/update/UpdateItem.h"

namespace halcyra {

// Who asked for an update check.
enum class UpdateCheckKind {
    // The person chose "Check for Updates…": every outcome is shown to them.
    userInitiated,
    // The updater's own timer: only a found update is put to the person.
    scheduled,
};

// What the application decides and hears about its updates; the shell implements
// it. SoftwareUpdater calls every operation on the main thread, and the delegate must
// outlive the updater. The updater logs nothing itself: the delegate logs what it is
// told.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;

    // Where the feed is; none: updates are off. Safe to call from any thread.
    virtual std::optional<Url> feedURL() = 0;
    // Asked before every check: none allows it, else the sentence saying why not
    // (reported as the check's error).
    virtual std::optional<std::string> mayCheck(UpdateCheckKind kind) = 0;
    // A release newer than the running build is in the feed; it is offered next.
    virtual void didFindValidUpdate(const UpdateItem& item) = 0;
    // The feed has nothing newer than the running build.
    virtual void didNotFindUpdate() = 0;
    // A check, download or install ended in failure; `sentence` is finished text.
    virtual void didFinishWithError(const std::string& sentence) = 0;
    // The update is downloaded, verified and unpacked; it installs at the relaunch or
    // at the next quit.
    virtual void willInstallUpdate(const UpdateItem& item) = 0;
    // The relaunch put the update in place; `inTwoSteps` as StagedUpdate::Outcome
    // says. (An install at quit is reported to the one who ran it.)
    virtual void didInstallUpdate(const UpdateItem& item, bool inTwoSteps) = 0;
    // Always asked before the relaunch that finishes an install. `installAndRelaunch`
    // may be run later, once, from the main thread: it puts the update in place,
    // starts the new copy and asks the application to quit. When it never runs, the
    // update installs at the next quit (SoftwareUpdater::quitInstaller).
    virtual void postponeRelaunch(const UpdateItem& item,
                                  std::function<void()> installAndRelaunch) = 0;
};

}  // namespace halcyra

#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/Observable.h"
#include "core/base/Url.h"
#include "core/platform/Bundle.h"
#include "core/shell/LaunchLocation.h"
#include "core/update/SoftwareUpdater.h"
#include "core/update/UpdateSettings.h"
#include "core/update/UpdaterDelegate.h"

namespace halcyra {

class MenuBridge;

// The shell's side of its own updates: the one owner of the update controller and the
// controller's delegate. Checks run only with valid update settings and never from a
// place an update cannot be installed to; the relaunch that finishes an install waits
// for the person's consent while QA runs are in progress.
//
// Thread affinity: the main thread. The controller asks its questions there; the
// answers are given at once and their log lines and the relaunch decision run in
// main-thread tasks of their own.
class Updater final : public UpdaterDelegate {
public:
    using Log = std::function<void(const std::string& line)>;
    // The name the log gives the update machinery.
    static constexpr char frameworkName[] = "the updater";
    static constexpr std::chrono::seconds activeRunsTimeout{3};

    struct Services {
        // Where the settings are read anew from; the running bundle.
        const Bundle* bundle = nullptr;
        // Where the "Check for Updates…" flag goes, and the application address comes from.
        MenuBridge* bridge = nullptr;
        // The application address the QA runs are counted at; default: the bridge's.
        std::function<std::optional<Url>()> appURL;
        // Where the running bundle lies; default: the bundle's launch location for the
        // person's home folder.
        std::function<std::optional<LaunchLocationProblem>()> location;
        // The QA runs in progress on the local server; none when that cannot be told.
        // Default: the server's live runs, with `activeRunsTimeout`.
        std::function<void(const Url& appURL, std::function<void(std::optional<int>)> done)>
            countActiveRuns;
        // Hands an action to whatever ends the process, to run once the children have
        // stopped, on whichever thread ends it (the exit gate's work before exit);
        // empty: nothing installs at quit.
        std::function<void(std::function<void()>)> atExit;
        // Makes the (not yet started) controller for these settings, with this updater
        // as its delegate.
        std::function<std::unique_ptr<SoftwareUpdater>(const UpdateSettings& settings,
                                                       UpdaterDelegate& delegate)>
            makeController;
    };

    explicit Updater(Services services);
    ~Updater() override;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Starts update checking once per process; every call replaces the log. A started
    // controller's install at quit goes to `Services::atExit`, with the log as it is
    // now: an update waiting when the process ends installs, whoever ends it.
    void start(const UpdateSettings& settings, Log log);
    // "Check for Updates…".
    void checkForUpdates();
    // Decides when the pending update's relaunch happens.
    void confirmRelaunch(std::string version, std::function<void()> install);
    SoftwareUpdater* controller() { return controller_.get(); }

    std::optional<Url> feedURL() override;
    std::optional<std::string> mayCheck(UpdateCheckKind kind) override;
    void didFindValidUpdate(const UpdateItem& item) override;
    void didNotFindUpdate() override;
    void didFinishWithError(const std::string& sentence) override;
    void willInstallUpdate(const UpdateItem& item) override;
    void didInstallUpdate(const UpdateItem& item, bool inTwoSteps) override;
    void postponeRelaunch(const UpdateItem& item,
                          std::function<void()> installAndRelaunch) override;

private:
    // Writes a line in a main-thread task of its own, in the order asked.
    void logLater(std::string line);
    asio::awaitable<void> confirm(std::weak_ptr<bool> alive, std::string version,
                                  std::function<void()> install);

    Services services_;
    Log log_ = [](const std::string&) {};
    std::unique_ptr<SoftwareUpdater> controller_;
    Subscription canCheck_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra

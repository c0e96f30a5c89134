/*
 * Ties an update controller to the shell: it starts the controller, mirrors its "can check" flag
 * to the menu bridge, logs its events and decides when a waiting update may relaunch the program.
 * Until start() has made a controller, checkForUpdates() does nothing. Log lines and relaunch
 * requests from the controller are posted to the main thread, each with a weak reference to alive_
 * that tells whether this object still exists. The relaunch decision counts QA runs, installs at
 * once when there are none and otherwise asks the person.
 */
#include "app/Updater.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

#include "app/Alerts.h"
#include "app/MainThreadTask.h"
#include "app/MenuBridge.h"
#include "core/platform/MainThread.h"
#include "core/platform/UserAccount.h"
#include "core/update/ActiveRuns.h"

namespace halcyra {
namespace {

constexpr char kLaterTail[] =
    ". Choose Later to keep working; the update installs the next time you quit.";

// The question's texts for a count of runs in progress (none: not known).
Alert relaunchQuestion(const std::optional<int>& count, const std::string& version) {
    const std::string start = "Installing Halcyra " + version + " now quits Halcyra and ";
    std::string message;
    std::string informative;
    // An unknown count gets its own wording instead of passing for zero. Zero does not reach this
    // function, because confirm() installs before asking, so the last branch serves two or more.
    if (!count) {
        message = "Halcyra could not check for QA runs in progress";
        informative = start + "stops any run in progress" + kLaterTail;
    } else if (*count == 1) {
        message = "A QA run is in progress";
        informative = start + "stops it" + kLaterTail;
    } else {
        message = std::to_string(*count) + " QA runs are in progress";
        informative = start + "stops them" + kLaterTail;
    }
    // The order matters: confirm() takes the second button, firstButtonResponse + 1, as consent to
    // install.
    return Alerts::alert(std::move(message), std::move(informative),
                         {"Later", "Install and Relaunch"});
}

// "1.4.0 (build 140)", and what a swap in two steps means for the person.
std::string installedText(const UpdateItem& item, bool inTwoSteps) {
    std::string text = item.version + " (build " + item.build + ")";
    if (inTwoSteps) {
        text +=
            "; the file system cannot exchange two folders in one step, so it went in with "
            "two renames";
    }
    return text;
}

// Writes what the install at quit did; nothing when no update waited.
void logQuitInstall(const std::optional<SoftwareUpdater::QuitInstallReport>& report,
                    const Updater::Log& log) {
    if (!report) return;
    const auto& outcome = report->outcome;
    if (outcome.failure) {
        log("updates: check ended: " + *outcome.failure);
    } else {
        log("updates: installed " + installedText(report->item, outcome.inTwoSteps) + " at quit");
    }
}

}  // namespace

Updater::Updater(Services services) : services_(std::move(services)) {
    if (!services_.appURL) {
        // The default captures the bridge pointer and not this object, so the bridge must live as
        // long as the service can be called.
        MenuBridge* bridge = services_.bridge;
        services_.appURL = [bridge]() -> std::optional<Url> {
            return bridge != nullptr ? bridge->appURL() : std::nullopt;
        };
    }
    if (!services_.location) {
        const Bundle* bundle = services_.bundle;
        services_.location = [bundle]() -> std::optional<LaunchLocationProblem> {
            // Without a bundle or a path for it, no location problem is reported.
            if (bundle == nullptr) return std::nullopt;
            const auto path = bundle->bundlePath();
            if (!path) return std::nullopt;
            return LaunchLocation::current(*path, userHomeDirectory());
        };
    }
    if (!services_.countActiveRuns) {
        services_.countActiveRuns = [](const Url& appURL,
                                       std::function<void(std::optional<int>)> done) {
            // The completion is bound to the main thread's executor, so the count arrives there,
            // where the waiting flow may touch the updater's members.
            ActiveRuns::asyncFetch(
                appURL, activeRunsTimeout,
                asio::bind_executor(
                    processMainThread().executor(),
                    [done = std::move(done)](std::optional<int> count) { done(count); }));
        };
    }
}

Updater::~Updater() {
    // The order counts. Dropping alive_ first makes posted tasks and suspended flows give up when
    // they next run, and the subscription ends before the controller whose flag it observes is
    // destroyed.
    alive_.reset();
    canCheck_.reset();
    controller_.reset();
}

void Updater::logLater(std::string line) {
    // The task may run after this object is gone, so it tests alive before touching log_.
    // Destruction happens on the same thread, so nothing can come between the test and the call.
    processMainThread().post([alive = std::weak_ptr<bool>(alive_), this, line = std::move(line)] {
        if (!alive.expired()) log_(line);
    });
}

void Updater::start(const UpdateSettings& settings, Log log) {
    // An empty log keeps the current one, so log_ can be called at any time; it begins as a
    // function that does nothing.
    if (log) log_ = std::move(log);
    // Once per process, also after a start that failed.
    if (controller_) return;
    // Returning here leaves controller_ empty, so a later call with settings that are on can still
    // start one.
    if (!settings.isOn()) {
        log_("updates: off, " + settings.reason());
        return;
    }
    if (!services_.makeController) return;
    controller_ = services_.makeController(settings, *this);
    if (!controller_) return;
    // A controller that fails to start stays in controller_, but gets neither an install at quit
    // nor a link to the menu flag.
    if (auto failure = controller_->start()) {
        log_(std::string("updates: ") + frameworkName + " did not start: " + *failure);
        return;
    }
    if (auto cleared = controller_->clearFeedURLFromUserDefaults()) {
        log_("updates: ignored and cleared a feed saved in the user defaults (" + *cleared + ")");
    }
    log_("updates: on, feed " + settings.feed()->absoluteString() + ", automatic checks " +
         (controller_->automaticallyChecksForUpdates() ? "true" : "false"));
    if (services_.atExit) {
        // Everything the action needs is its own: it may run on a background thread
        // while the main thread is stalled.
        services_.atExit([install = controller_->quitInstaller(), log = log_] {
            logQuitInstall(install(), log);
        });
    }

    MenuBridge* bridge = services_.bridge;
    if (bridge != nullptr) {
        // The current value is copied before observing, so the bridge does not have to wait for a
        // change to be right.
        bridge->canCheckForUpdates.set(controller_->canCheckForUpdates.get());
        canCheck_ = controller_->canCheckForUpdates.observe(
            [bridge](const bool& canCheck) { bridge->canCheckForUpdates.set(canCheck); });
    }
}

void Updater::checkForUpdates() {
    if (controller_) controller_->checkForUpdates();
}

std::optional<Url> Updater::feedURL() {
    if (services_.bundle == nullptr) return std::nullopt;
    // The settings are read again on each call, so the answer does not depend on those given to
    // start().
    const UpdateSettings settings = UpdateSettings::live(*services_.bundle);
    return settings.isOn() ? settings.feed() : std::nullopt;
}

std::optional<std::string> Updater::mayCheck(UpdateCheckKind kind) {
    // A returned text refuses the check and none allows it. The log line is only posted, so the
    // controller has its answer before the log runs.
    auto reason = UpdateSettings::blockedLocation(services_.location());
    if (!reason) return std::nullopt;
    logLater(std::string("updates: ") +
             (kind == UpdateCheckKind::scheduled ? "daily check skipped" : "check refused") + ": " +
             *reason);
    return reason;
}

void Updater::didFindValidUpdate(const UpdateItem& item) {
    logLater("updates: found " + item.version + " (build " + item.build + ")");
}

void Updater::didNotFindUpdate() {
    logLater("updates: up to date");
}

void Updater::didFinishWithError(const std::string& sentence) {
    logLater("updates: check ended: " + sentence);
}

void Updater::willInstallUpdate(const UpdateItem& item) {
    logLater("updates: installing build " + item.build);
}

void Updater::didInstallUpdate(const UpdateItem& item, bool inTwoSteps) {
    logLater("updates: installed " + installedText(item, inTwoSteps));
}

void Updater::postponeRelaunch(const UpdateItem& item, std::function<void()> installAndRelaunch) {
    // The version is copied because the item is only borrowed for this call, while the task runs
    // later. The lambda is mutable so that it can move its captures on.
    processMainThread().post([alive = std::weak_ptr<bool>(alive_), this, version = item.version,
                              install = std::move(installAndRelaunch)]() mutable {
        if (!alive.expired()) confirmRelaunch(std::move(version), std::move(install));
    });
}

void Updater::confirmRelaunch(std::string version, std::function<void()> install) {
    // The flow receives alive_ as a weak pointer; a strong one would keep the flag alive and hide
    // the updater's destruction from it.
    auto flow = confirm(alive_, std::move(version), std::move(install));
    spawnOnMainThread(std::move(flow), "deciding an update's relaunch");
}

asio::awaitable<void> Updater::confirm(std::weak_ptr<bool> alive, std::string version,
                                       std::function<void()> install) {
    // The arguments are held by value because the flow outlives its caller. After each wait, alive
    // is tested again before any member is used.
    if (alive.expired()) co_return;
    const std::optional<Url> appURL = services_.appURL();
    // Without an application address there is no server to ask, so the count stays zero and the
    // install goes ahead without a question.
    std::optional<int> count = 0;
    if (appURL) {
        // This wraps the callback-style count as something the coroutine can await: it stays
        // suspended until the service calls back, then goes on with the count.
        auto counting =
            asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<int>)>(
                [this](auto handler, Url address) {
                    services_.countActiveRuns(
                        address, Alerts::completingOn<std::optional<int>>(std::move(handler)));
                },
                asio::use_awaitable, *appURL);
        count = co_await std::move(counting);
        if (alive.expired()) co_return;
    }
    // Only a known zero skips the question: an empty optional does not equal 0, so an unknown
    // count goes on to ask.
    if (count == 0) {
        log_("updates: no active QA runs, installing " + version + " and relaunching");
        if (install) install();
        co_return;
    }

    const std::string countText = count ? std::to_string(*count) : "an unknown number of";
    auto asking =
        Alerts::asyncPresent(relaunchQuestion(count, version), nullptr, asio::use_awaitable);
    const int answer = co_await std::move(asking);
    if (alive.expired()) co_return;
    // Any response but Install and Relaunch leaves install uncalled, so the update waits for the
    // next quit.
    if (answer == Alerts::firstButtonResponse + 1) {
        log_("updates: " + countText + " active QA runs; the person chose to install " + version +
             " now");
        if (install) install();
    } else {
        log_("updates: " + countText + " active QA runs; " + version +
             " installs later, on the next quit");
    }
}

}  // namespace halcyra

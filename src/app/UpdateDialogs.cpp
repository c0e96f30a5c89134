/*
 * Shows the updater's news as alerts that belong to no window, and a download's progress in one
 * window held in progress_. The first progress report creates that window, later ones only update
 * it, and dismissal destroys it, so the next report starts afresh.
 */
#include "app/UpdateDialogs.h"

#include <utility>

#include "app/Alerts.h"

namespace halcyra {

UpdateDialogs::UpdateDialogs(std::string runningVersion)
    : runningVersion_(std::move(runningVersion)) {}

void UpdateDialogs::offerUpdate(const UpdateItem& item, bool,
                                std::function<void(bool install)> answer) {
    // With 1.3 running and 1.4 offered, the text begins "Halcyra 1.4 is available (you have 1.3)";
    // an empty running version drops the brackets.
    std::string informative = "Halcyra " + item.version + " is available";
    if (!runningVersion_.empty()) informative += " (you have " + runningVersion_ + ")";
    informative += ". It downloads now and installs when Halcyra relaunches or next quits.";
    if (!item.notes.empty()) informative += "\n\n" + item.notes;
    Alerts::present(Alerts::alert("A new version of Halcyra is available", std::move(informative),
                                  {"Install Update", "Not Now"}),
                    nullptr, [answer = std::move(answer)](int response) {
                        // Only the first button, Install Update, answers true; any other response
                        // counts as no.
                        answer(response == Alerts::firstButtonResponse);
                    });
}

void UpdateDialogs::showUpToDate() {
    const std::string version =
        runningVersion_.empty() ? "This copy of Halcyra" : "Halcyra " + runningVersion_;
    Alerts::present(
        Alerts::alert("You\u2019re up to date", version + " is the newest version available.", {}),
        nullptr, [](int) {});
}

void UpdateDialogs::showError(const std::string& sentence) {
    Alerts::present(Alerts::alert("Halcyra could not update", sentence, {}), nullptr, [](int) {});
}

void UpdateDialogs::showDownloading(const UpdateItem& item, std::optional<double> fraction) {
    if (!progress_) {
        // The title is fixed here, so another version's name shows only after dismissProgress().
        progress_ = std::make_unique<ProgressWindow>(
            "Downloading Halcyra " + item.version + "\u2026", nullptr, progressWindowName);
    }
    progress_->setFraction(fraction);
}

void UpdateDialogs::dismissProgress() {
    progress_.reset();
}

}  // namespace halcyra

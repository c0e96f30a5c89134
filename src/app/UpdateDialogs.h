#pragma once

#include <memory>
#include <string>

#include "app/ProgressWindow.h"
#include "core/update/UserDriver.h"

namespace halcyra {

// What the person sees of the updater: application-modal alerts for the offer and
// for the outcome of a check they asked for, and a progress window while an update
// downloads.
//
// Thread affinity: the main thread (the updater calls it there).
class UpdateDialogs final : public UserDriver {
public:
    static constexpr char progressWindowName[] = "update-progress";

    // `runningVersion` is named when the person is told they are up to date.
    explicit UpdateDialogs(std::string runningVersion);

    void offerUpdate(const UpdateItem& item, bool userInitiated,
                     std::function<void(bool install)> answer) override;
    void showUpToDate() override;
    void showError(const std::string& sentence) override;
    void showDownloading(const UpdateItem& item, std::optional<double> fraction) override;
    void dismissProgress() override;

private:
    std::string runningVersion_;
    std::unique_ptr<ProgressWindow> progress_;
};

}  // namespace halcyra

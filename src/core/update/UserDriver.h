#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/update/UpdateItem.h"

namespace halcyra {

// What the person sees of the updater: the offer, the outcome of a check they asked
// for, and the download's progress. The shell gives a GTK one; tests give a fake.
// SoftwareUpdater calls every operation on the main thread, and the driver must
// outlive the updater.
class UserDriver {
public:
    virtual ~UserDriver() = default;

    // A found update: the person answers install (true) or not now (false).
    // `answer` may be called from any thread; only its first call counts, and an
    // answer dropped without being called counts as "not now". Until it is answered
    // no other check starts.
    virtual void offerUpdate(const UpdateItem& item, bool userInitiated,
                             std::function<void(bool install)> answer) = 0;
    // Only after a user-initiated check.
    virtual void showUpToDate() = 0;
    // Only after a user-initiated check; `sentence` is finished text.
    virtual void showError(const std::string& sentence) = 0;
    // The download's progress, from 0 to 1; none while it is not yet known.
    virtual void showDownloading(const UpdateItem& item, std::optional<double> fraction) = 0;
    // The download and its checks are over, however they went.
    virtual void dismissProgress() = 0;
};

}  // namespace halcyra

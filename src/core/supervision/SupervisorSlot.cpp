#include "core/supervision/SupervisorSlot.h"

#include <algorithm>

namespace halcyra {

SupervisorSlot::Replacement SupervisorSlot::replace(Supervisor next) {
    std::lock_guard lock(mutex_);
    // Refused here, under the same lock as `close`, rather than by a check before the
    // call: a quit may begin on another thread at any moment in between.
    if (closed_) return {};
    Replacement replacement{.accepted = true, .previous = std::move(current_)};
    if (replacement.previous) replaced_.push_back(replacement.previous);
    current_ = std::move(next);
    return replacement;
}

void SupervisorSlot::retire(const Supervisor& previous) {
    Supervisor released;
    std::lock_guard lock(mutex_);
    const auto found = std::find(replaced_.begin(), replaced_.end(), previous);
    if (found == replaced_.end()) return;
    // Released after the lock: a supervisor's destructor is not ours to run under it.
    released = std::move(*found);
    replaced_.erase(found);
}

std::vector<SupervisorSlot::Supervisor> SupervisorSlot::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    std::vector<Supervisor> running;
    if (current_) running.push_back(current_);
    running.insert(running.end(), replaced_.begin(), replaced_.end());
    return running;
}

bool SupervisorSlot::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

SupervisorSlot::Supervisor SupervisorSlot::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

}  // namespace halcyra

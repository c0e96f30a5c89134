#include "core/dictation/RecognitionFeed.h"

#include <utility>

namespace halcyra {

void RecognitionFeed::setRequest(std::shared_ptr<RecognitionRequest> request) {
    {
        std::lock_guard guard(lock_);
        request_.swap(request);
    }
    // `request` now holds the previous one; if this was its last owner it is
    // destroyed here, outside the lock the capture thread waits on.
}

void RecognitionFeed::endAudio() {
    std::lock_guard guard(lock_);
    if (request_ != nullptr) {
        request_->endAudio();
    }
}

bool RecognitionFeed::hasRequest() const {
    std::lock_guard guard(lock_);
    return request_ != nullptr;
}

bool RecognitionFeed::append(const std::shared_ptr<const PcmBuffer>& buffer) {
    std::lock_guard guard(lock_);
    if (request_ == nullptr) {
        return false;
    }
    request_->append(buffer);
    return true;
}

}  // namespace halcyra

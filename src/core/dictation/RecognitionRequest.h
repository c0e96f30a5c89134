#pragma once

#include <memory>

#include "core/dictation/PcmBuffer.h"

namespace halcyra {

// The receiving end of one recognition request: the recognizer engine makes one per
// request and the microphone's tap feeds it through a RecognitionFeed.
//
// Thread affinity: both operations are called under the feed's lock, `append` from
// the capture thread and `endAudio` from the engine's thread. They must only queue
// or mark (recognition itself runs elsewhere) and must not call back into the feed.
class RecognitionRequest {
public:
    virtual ~RecognitionRequest() = default;

    // One captured buffer, in the microphone's format.
    virtual void append(std::shared_ptr<const PcmBuffer> buffer) = 0;
    // No more audio will come: the recognizer may give its final result.
    virtual void endAudio() = 0;
};

}  // namespace halcyra

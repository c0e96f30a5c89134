#pragma once

#include <memory>
#include <mutex>

#include "core/dictation/PcmBuffer.h"
#include "core/dictation/RecognitionRequest.h"

namespace halcyra {

// The slot for the recognizer's current request, shared by the recognizer engine and
// its microphone tap. Every change of the request and every append happen under one
// lock, so a buffer never reaches a request after its audio was ended or after it
// was replaced. The lock is held only for that one call into the request.
//
// Thread affinity: any thread. The engine (main thread) replaces, ends and clears
// the request; the tap (capture thread) appends.
class RecognitionFeed {
public:
    // No request yet.
    RecognitionFeed() = default;
    RecognitionFeed(const RecognitionFeed&) = delete;
    RecognitionFeed& operator=(const RecognitionFeed&) = delete;

    // Makes `request` the current one (null: none); the previous one gets no more
    // buffers.
    void setRequest(std::shared_ptr<RecognitionRequest> request);
    // Ends the audio of the current request, if there is one.
    void endAudio();
    bool hasRequest() const;

    // Hands the buffer to the current request; false when there is none.
    bool append(const std::shared_ptr<const PcmBuffer>& buffer);

private:
    mutable std::mutex lock_;
    std::shared_ptr<RecognitionRequest> request_;
};

}  // namespace halcyra

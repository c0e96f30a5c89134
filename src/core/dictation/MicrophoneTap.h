#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/AudioCapture.h"
#include "core/dictation/AudioFormat.h"
#include "core/dictation/BufferConverter.h"
#include "core/dictation/DictationUpdate.h"
#include "core/dictation/PcmBuffer.h"
#include "core/dictation/RecognitionFeed.h"

namespace halcyra {

// How both dictation engines listen: the microphone's usable format, and the tap
// blocks that turn each captured buffer into a level update and recognizer input.
// Static functions only; no state of its own.
//
// Thread affinity: inputFormat on the capture's owner thread; the blocks run on the
// capture thread, so whatever they are given must be safe to call from there.
class MicrophoneTap {
public:
    MicrophoneTap() = delete;

    // The tap size every engine installs: 4096 frames, about 85 ms at 48 kHz.
    static constexpr std::uint32_t bufferSize = 4096;

    // The writing ends a block yields into from the capture thread: the recognizer's
    // input (converted buffers) and the engine's updates (levels).
    using Inputs = AsyncStream<std::shared_ptr<const PcmBuffer>>::Continuation;
    using Updates = AsyncStream<DictationUpdate>::Continuation;

    // The capture's input format when it has a positive rate and at least one
    // channel; nothing otherwise (no microphone).
    static std::optional<AudioFormat> inputFormat(AudioCapture& audio);

    // For each buffer: a level update (always, before conversion), then the buffer
    // converted for the recognizer into `inputs`; a buffer that does not convert is
    // dropped silently. The converter belongs to this block alone. The block keeps
    // both writing ends, so the streams stay open until they are finished or the
    // block is gone.
    static TapBlock analyzer(std::shared_ptr<BufferConverter> converter, Inputs inputs,
                             Updates updates);

    // For each buffer: a level update, then the buffer itself, unconverted, to the
    // feed's current request (nothing when there is none).
    static TapBlock recognitionFeed(std::shared_ptr<RecognitionFeed> feed, Updates updates);

    // The capture's end handler: a microphone that fails or goes away while it is
    // listened to ends the updates with `ended` and engineFailed ("the microphone
    // stopped (" + the system's sentence + ")."), so that the session ends with it.
    // A recording that runs out ends nothing: its words wait for finish.
    static AudioCapture::EndHandler ended(Updates updates);
};

}  // namespace halcyra

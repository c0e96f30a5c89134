#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/dictation/AudioFormat.h"
#include "core/dictation/PcmBuffer.h"

namespace halcyra {

// Receives every captured buffer, on the capture thread. It must not throw (what it
// throws is logged and dropped) and must not call back into its capture.
using TapBlock = std::function<void(const std::shared_ptr<const PcmBuffer>& buffer)>;

// Capture from one audio source with one tap: what the dictation engines listen to.
// The live implementation is GstAudioCapture; tests use fakes.
//
// Thread affinity: one caller at a time. Opening a source (inputFormat, start) may
// block for seconds, so the engines never call it on the main thread (see
// CaptureStrand). The tap and the end handler run on the capture thread.
class AudioCapture {
public:
    // Called at most once per start, when the source stops on its own: without an
    // error when it ran out (a recording's end), with the system's sentence when it
    // failed or, being live (a microphone), went away. Capture then delivers nothing
    // more; call stop() to release it.
    using EndHandler = std::function<void(std::optional<std::string> error)>;

    virtual ~AudioCapture() = default;

    // The source's own format as 32-bit float audio: its rate and channel count.
    // 0 Hz and 0 channels when there is no usable source (no microphone).
    virtual AudioFormat inputFormat() = 0;

    // Makes `block` receive the captured audio in `format`, in buffers of exactly
    // `bufferSize` frames (a file's last buffer may be shorter). Install before
    // start(). Throws std::logic_error when a tap is already installed, the capture
    // is running, the size is 0 or the format is not usable.
    virtual void installTap(std::uint32_t bufferSize, const AudioFormat& format,
                            TapBlock block) = 0;
    // After it returns the block is not running and is never called again. Safe
    // without a tap and while running.
    virtual void removeTap() = 0;

    // Replaces the end handler (none by default).
    virtual void setEndHandler(EndHandler handler) = 0;

    // Starts capturing (nothing when already running). Throws std::runtime_error
    // with the system's sentence when the source cannot start; capture is then
    // stopped again.
    virtual void start() = 0;
    // Stops capturing and waits until the tap and the end handler have returned.
    // Safe when not running.
    virtual void stop() = 0;
};

}  // namespace halcyra

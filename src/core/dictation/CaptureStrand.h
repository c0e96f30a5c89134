#pragma once

#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>

#include "core/dictation/AudioCapture.h"
#include "core/dictation/AudioFormat.h"
#include "core/platform/Pools.h"

namespace halcyra {

// An engine's microphone, driven from the main thread without ever blocking it.
// Opening a source blocks (GstAudioCapture: up to its open limit of 10 s, for a
// sound server that does not answer), so every call on the capture runs, in the
// order made, on a strand of the blocking pool, and completes back on the caller's
// executor. A call still queued keeps the capture alive; the last one, queued by
// the destructor, stops it and destroys it there.
//
// Thread affinity: the owner's coroutines on one executor (the engine's main
// thread); the capture itself only ever on the strand.
class CaptureStrand {
public:
    explicit CaptureStrand(std::unique_ptr<AudioCapture> capture,
                           BlockingPool& pool = blockingPool());
    // Stops the capture on the strand, after whatever is queued, without waiting.
    ~CaptureStrand();
    CaptureStrand(const CaptureStrand&) = delete;
    CaptureStrand& operator=(const CaptureStrand&) = delete;

    // MicrophoneTap::inputFormat of the capture: none without a usable input, or
    // when the source did not open in time.
    asio::awaitable<std::optional<AudioFormat>> inputFormat();

    // Installs `tap` (MicrophoneTap::bufferSize frames in `format`) and `ended`, and
    // starts capturing. When the start fails, the capture is left stopped without
    // them and the system's sentence is thrown (std::runtime_error).
    asio::awaitable<void> start(AudioFormat format, TapBlock tap, AudioCapture::EndHandler ended);

    // Forgets the end handler first (an end caused by stopping is no end), removes
    // the tap and stops. Nothing when not running.
    asio::awaitable<void> stop();

private:
    std::shared_ptr<AudioCapture> capture_;
    asio::strand<asio::thread_pool::executor_type> strand_;
};

}  // namespace halcyra

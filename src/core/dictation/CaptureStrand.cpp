/*
 * Drives the capture through jobs on one strand, so its calls never overlap and the awaiting
 * coroutine is not blocked. Each job holds its own shared_ptr to the capture, which keeps it alive
 * while work is queued. Stopping, a failed start and destruction all undo the setup through
 * release().
 */
#include "core/dictation/CaptureStrand.h"

#include <asio/post.hpp>

#include <exception>
#include <utility>

#include "core/dictation/EngineTask.h"
#include "core/dictation/MicrophoneTap.h"

namespace halcyra {
namespace {

void release(AudioCapture& capture) {
    capture.setEndHandler(nullptr);
    capture.removeTap();
    capture.stop();
}

}  // namespace

CaptureStrand::CaptureStrand(std::unique_ptr<AudioCapture> capture, BlockingPool& pool)
    : capture_(std::move(capture)), strand_(asio::make_strand(pool.executor())) {}

CaptureStrand::~CaptureStrand() {
    if (!capture_) return;
    // `capture_` is moved, not copied, so this object keeps no reference that would die on the
    // caller's thread.
    asio::post(strand_, [capture = std::move(capture_)]() noexcept {
        try {
            release(*capture);
        } catch (...) {
            // Stopping reports nothing; a capture that cannot stop is simply dropped.
        }
    });
}

asio::awaitable<std::optional<AudioFormat>> CaptureStrand::inputFormat() {
    auto probe =
        runOn(strand_, [capture = capture_] { return MicrophoneTap::inputFormat(*capture); });
    co_return co_await std::move(probe);
}

asio::awaitable<void> CaptureStrand::start(AudioFormat format, TapBlock tap,
                                           AudioCapture::EndHandler ended) {
    auto starting = runOn(strand_, [capture = capture_, format, tap = std::move(tap),
                                    ended = std::move(ended)]() mutable {
        // The tap and the end handler go in before start(), so the first buffer and an early end
        // already have a receiver.
        capture->installTap(MicrophoneTap::bufferSize, format, std::move(tap));
        capture->setEndHandler(std::move(ended));
        try {
            capture->start();
        } catch (...) {
            // Both are installed by now, so they are undone before the error travels back to the
            // awaiting coroutine.
            release(*capture);
            throw;
        }
    });
    co_await std::move(starting);
}

asio::awaitable<void> CaptureStrand::stop() {
    auto stopping = runOn(strand_, [capture = capture_] { release(*capture); });
    co_await std::move(stopping);
}

}  // namespace halcyra

#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/dictation/AudioFormat.h"
#include "core/dictation/PcmBuffer.h"

namespace halcyra {

// Turns captured buffers into the format a recognizer reads (for the on-device
// recognizer: 16 kHz, 16-bit, one channel), converting sample type, mixing channels
// and resampling with GStreamer's audio converter. One converter serves one tap (or
// one file) for its whole life: it carries the resampler's history from buffer to
// buffer and is never told that the input has ended, so cutting a stream into
// buffers does not change the sound, and a buffer's last few frames come out with
// the next one.
//
// Thread affinity: none, but one thread at a time (a tap's capture thread).
class BufferConverter {
public:
    // A converter from `from` to `to`; nothing when GStreamer cannot convert between
    // them (an unusable format, a rate that is not whole hertz, too many channels).
    // Equal formats need no converter: buffers then pass through unchanged.
    static std::shared_ptr<BufferConverter> make(const AudioFormat& from, const AudioFormat& to);

    ~BufferConverter();
    BufferConverter(const BufferConverter&) = delete;
    BufferConverter& operator=(const BufferConverter&) = delete;

    // The format of every converted buffer.
    const AudioFormat& output() const { return output_; }

    // `buffer` in the output format. With equal formats, `buffer` itself. Nothing when
    // the buffer is not in the input format, when the output needs more frames than
    // a buffer can count, or when no frame comes out yet (the resampler holds back
    // its first few frames).
    std::shared_ptr<const PcmBuffer> convert(std::shared_ptr<const PcmBuffer> buffer);

    // Room for the output of `frameLength` input frames: the rate ratio times the
    // frames, rounded up, plus 32. Nothing when that does not fit in 32 bits.
    static std::optional<std::uint32_t> outputCapacity(double outputRate, double inputRate,
                                                       std::uint32_t frameLength);

private:
    // GStreamer's converters, kept out of this header.
    struct Stages;

    BufferConverter(const AudioFormat& input, const AudioFormat& output,
                    std::unique_ptr<Stages> stages);

    AudioFormat input_;
    AudioFormat output_;
    // Null when the formats are equal.
    std::unique_ptr<Stages> stages_;
    // The resampled float frames on their way to 16-bit, kept from buffer to buffer.
    std::shared_ptr<PcmBuffer> between_;
};

}  // namespace halcyra

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/dictation/AudioFormat.h"

namespace halcyra {

// A block of PCM audio: room for `frameCapacity` frames, of which the first
// `frameLength` hold audio. Each channel's samples lie together (channel 0's
// frames, then channel 1's, ...), so one channel reads as one contiguous run.
// Buffers travel between threads as std::shared_ptr<const PcmBuffer>: whoever makes
// one fills it, then nobody changes it any more.
//
// Thread affinity: none; a buffer being filled belongs to one thread.
class PcmBuffer {
public:
    // A buffer with no audio yet (frame length 0). Nothing when the format is not
    // usable or the capacity would not fit in memory.
    static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Limited to the capacity.
    void setFrameLength(std::uint32_t frames);

    // The first `frameLength` samples of `channel`; empty when the buffer does not
    // hold samples of that type or has no such channel.
    std::span<float> floatChannel(std::uint32_t channel);
    std::span<const float> floatChannel(std::uint32_t channel) const;
    std::span<std::int16_t> int16Channel(std::uint32_t channel);
    std::span<const std::int16_t> int16Channel(std::uint32_t channel) const;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<float> floats_;
    std::vector<std::int16_t> int16s_;
};

}  // namespace halcyra

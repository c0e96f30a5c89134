/*
 * Allocates PCM storage with each channel in its own run and hands out views of single channels.
 * The sample format decides which of the two vectors is filled; the other stays empty, and that is
 * how the channel accessors notice a request for the wrong sample type. Storage is sized once for
 * the full capacity, and changing the frame length only moves the end of later views, so a writer
 * sets the length before taking the spans it fills.
 */
#include "core/dictation/PcmBuffer.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace halcyra {

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (!format.isUsable()) {
        return nullptr;
    }
    try {
        // The constructor is private, so std::make_shared could not call it.
        return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
    } catch (const std::bad_alloc&) {
        // A capacity that cannot be had is an ordinary "no buffer", as the callers
        // (converter, capture) treat a failed allocation.
        return nullptr;
    } catch (const std::length_error&) {
        return nullptr;
    }
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    // 64-bit product: 2^32 frames times 2^32 channels cannot wrap.
    const auto samples = std::uint64_t{frameCapacity} * format.channelCount;
    // A float is wider than an int16, so the float vector's limit is the stricter one and serves
    // both sample types.
    if (samples > std::vector<float>().max_size()) {
        throw std::length_error("PCM buffer too large");
    }
    if (format.sample == AudioFormat::Sample::float32) {
        floats_.assign(samples, 0.0F);
    } else {
        int16s_.assign(samples, 0);
    }
}

void PcmBuffer::setFrameLength(std::uint32_t frames) {
    frameLength_ = std::min(frames, frameCapacity_);
}

namespace {

template <typename Sample, typename Storage>
std::span<Sample> channelOf(Storage& storage, std::uint32_t channel, std::uint32_t channels,
                            std::uint32_t capacity, std::uint32_t length) {
    if (storage.empty() || channel >= channels) {
        return {};
    }
    // Channels are spaced by capacity, not by length: with capacity 4096 and length 1000, channel
    // 1 starts at sample 4096 and its view covers 1000 samples from there.
    return std::span<Sample>(storage.data() + std::size_t{channel} * capacity, length);
}

}  // namespace

std::span<float> PcmBuffer::floatChannel(std::uint32_t channel) {
    return channelOf<float>(floats_, channel, format_.channelCount, frameCapacity_, frameLength_);
}

std::span<const float> PcmBuffer::floatChannel(std::uint32_t channel) const {
    return channelOf<const float>(floats_, channel, format_.channelCount, frameCapacity_,
                                  frameLength_);
}

std::span<std::int16_t> PcmBuffer::int16Channel(std::uint32_t channel) {
    return channelOf<std::int16_t>(int16s_, channel, format_.channelCount, frameCapacity_,
                                   frameLength_);
}

std::span<const std::int16_t> PcmBuffer::int16Channel(std::uint32_t channel) const {
    return channelOf<const std::int16_t>(int16s_, channel, format_.channelCount, frameCapacity_,
                                         frameLength_);
}

}  // namespace halcyra

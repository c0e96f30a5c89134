#pragma once

#include <cmath>
#include <cstdint>

namespace halcyra {

// The shape of PCM audio as dictation hands it around: sample type, rate and
// channel count. Samples are always native-endian and stored one channel after the
// other (see PcmBuffer). Two formats are equal when all three fields are.
//
// Thread affinity: none (a value).
struct AudioFormat {
    enum class Sample {
        float32,  // -1…1 full scale: what capture delivers and the level meter reads
        int16,    // signed 16-bit: what the speech recognizer reads
    };

    // A format is usable when its rate is a positive finite number and it has at
    // least one channel. The capture reports 0 Hz and 0 channels for "no input".
    bool isUsable() const {
        return std::isfinite(sampleRate) && sampleRate > 0 && channelCount > 0;
    }

    static AudioFormat float32(double sampleRate, std::uint32_t channelCount) {
        return {Sample::float32, sampleRate, channelCount};
    }
    static AudioFormat int16(double sampleRate, std::uint32_t channelCount) {
        return {Sample::int16, sampleRate, channelCount};
    }

    bool operator==(const AudioFormat&) const = default;

    Sample sample = Sample::float32;
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
};

}  // namespace halcyra

#pragma once

#include <span>

#include "core/dictation/PcmBuffer.h"

namespace halcyra {

// The input level the page shows while dictation listens: the loudness of one
// captured buffer on a 0…1 scale that maps -50 dBFS to 0 and 0 dBFS to 1. Pure
// functions; no instances.
//
// Thread affinity: any thread (the capture thread calls it once per buffer).
class AudioLevel {
public:
    AudioLevel() = delete;

    // Root mean square of the samples, summed in single precision in order; 0 for
    // no samples. A sample that is not a number makes the result not a number.
    static float rms(std::span<const float> samples);

    // The level of a root mean square: 0 for a value that is not positive or not
    // finite; otherwise (20·log10(rms) + 50) / 50, limited to 0…1.
    static double normalized(float rms);

    // The level of a buffer's first channel (other channels are not looked at);
    // 0 for a buffer without 32-bit float samples or without frames.
    static double normalized(const PcmBuffer& buffer);
};

}  // namespace halcyra

#include "core/dictation/AudioLevel.h"

#include <cmath>

namespace halcyra {

float AudioLevel::rms(std::span<const float> samples) {
    if (samples.empty()) {
        return 0;
    }
    // Single precision on purpose: the level is only shown, and float keeps the
    // one pass over each 4096-frame buffer cheap on the capture thread.
    float sum = 0;
    for (float sample : samples) {
        sum += sample * sample;
    }
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

double AudioLevel::normalized(float rms) {
    if (!(rms > 0) || !std::isfinite(rms)) {
        return 0;
    }
    const double level = (20.0 * std::log10(static_cast<double>(rms)) + 50.0) / 50.0;
    if (!(level >= 0)) {
        return 0;
    }
    return level >= 1 ? 1 : level;
}

double AudioLevel::normalized(const PcmBuffer& buffer) {
    const auto first = buffer.floatChannel(0);
    if (first.empty()) {
        return 0;
    }
    return normalized(rms(first));
}

}  // namespace halcyra

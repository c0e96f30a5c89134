/*
 * Checks how samples become a level between 0 and 1. rms() gives the root of the mean square;
 * normalized() maps such a value, or a buffer's first channel, linearly in decibels, with -50 dB
 * and below at 0 and full scale and above at 1. Input with no meaningful level, such as NaN,
 * infinity or a buffer without float samples, reads as 0.
 */
#include "core/dictation/AudioLevel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/dictation/PcmBuffer.h"

namespace halcyra {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// A float buffer whose channel c holds `channels[c]`.
std::shared_ptr<PcmBuffer> floatBuffer(const std::vector<std::vector<float>>& channels) {
    // The first channel sets the length for the whole buffer, so there must be at least one
    // channel and none may be longer than the first.
    const auto frames = static_cast<std::uint32_t>(channels.front().size());
    auto buffer = PcmBuffer::make(
        AudioFormat::float32(48000, static_cast<std::uint32_t>(channels.size())), frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannel(c).begin());
    }
    return buffer;
}

TEST(AudioLevel, RootMeanSquareOfSamples) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float rms;
    } cases[] = {
        {"noSamples", {}, 0},
        {"digitalSilence", {0, 0, 0, 0}, 0},
        {"squareWave", {0.5F, -0.5F, 0.5F, -0.5F}, 0.5F},
        {"mixed", {3, 4}, std::sqrt(12.5F)},
        {"oneSample", {-0.25F}, 0.25F},
    };
    // For "mixed" the mean square is (9 + 16) / 2 = 12.5; samples beyond full scale are not
    // clipped here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(AudioLevel::rms(c.samples), c.rms);
    }
}

// rms() lets the NaN through and normalized() has to catch it. Clamping alone may not do so, since
// comparisons with NaN are false.
TEST(AudioLevel, ASampleThatIsNotANumberSpoilsTheMeasureAndReadsAsSilence) {
    const std::vector<float> samples{0.5F, kNaN, 0.5F};
    EXPECT_TRUE(std::isnan(AudioLevel::rms(samples)));
    EXPECT_EQ(AudioLevel::normalized(AudioLevel::rms(samples)), 0);
    EXPECT_EQ(AudioLevel::normalized(*floatBuffer({samples})), 0);
}

// The level is (dB + 50) / 50: an rms of 0.1 is -20 dB, which gives 30 / 50 = 0.6. Infinity goes
// to 0, although a finite 2 is capped at 1.
TEST(AudioLevel, MapsMinusFiftyToZeroDecibelsOntoZeroToOne) {
    struct Case {
        const char* name;
        float rms;
        double level;
    } cases[] = {
        {"fullScale", 1, 1},
        {"minusTwentyDecibels", 0.1F, 0.6},
        {"minusTenDecibels", 0.31622777F, 0.8},
        {"minusFiftyDecibels", 0.0031622776F, 0},
        {"minusSixtyDecibels", 0.001F, 0},
        {"aboveFullScale", 2, 1},
        {"zero", 0, 0},
        {"negative", -0.5F, 0},
        {"infinite", kInfinity, 0},
        {"notANumber", kNaN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(AudioLevel::normalized(c.rms), c.level, 1e-6);
    }
}

TEST(AudioLevel, ABufferIsMeasuredOnItsFirstChannelOnly) {
    const std::vector<float> loud(64, 0.1F);
    const std::vector<float> silent(64, 0.0F);
    // Averaging both channels would give about 0.54 in either order, so the two checks together
    // show that the second channel is ignored.
    EXPECT_NEAR(AudioLevel::normalized(*floatBuffer({loud, silent})), 0.6, 1e-6);
    EXPECT_EQ(AudioLevel::normalized(*floatBuffer({silent, loud})), 0);
}

TEST(AudioLevel, OnlyTheFramesInUseAreMeasured) {
    auto buffer = PcmBuffer::make(AudioFormat::float32(48000, 1), 4096);
    buffer->setFrameLength(4096);
    auto samples = buffer->floatChannel(0);
    std::fill(samples.begin(), samples.begin() + 16, 1.0F);
    // Shortens the buffer to the 16 loud frames. Were the 4080 behind them counted as silence, the
    // level would be about 0.52 and not 1.
    buffer->setFrameLength(16);
    EXPECT_EQ(AudioLevel::normalized(*buffer), 1);
}

TEST(AudioLevel, ABufferWithoutFloatSamplesOrFramesReadsAsSilence) {
    auto fullScaleInt16 = PcmBuffer::make(AudioFormat::int16(16000, 1), 64);
    fullScaleInt16->setFrameLength(64);
    for (auto& sample : fullScaleInt16->int16Channel(0)) sample = 32767;
    EXPECT_EQ(AudioLevel::normalized(*fullScaleInt16), 0);

    // No frame length is set: capacity alone does not count as sound.
    auto empty = PcmBuffer::make(AudioFormat::float32(48000, 1), 4096);
    EXPECT_EQ(AudioLevel::normalized(*empty), 0);
}

}  // namespace
}  // namespace halcyra

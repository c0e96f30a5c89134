/*
 * Checks which formats a sample buffer can be made for, and that its frame length bounds what a
 * channel's view shows.
 */
#include "core/dictation/PcmBuffer.h"

#include <gtest/gtest.h>

#include <limits>

namespace halcyra {
namespace {

// Making a buffer for such a format answers null instead of throwing, so callers have to check the
// result.
TEST(PcmBuffer, IsNotMadeForAFormatWithoutRateOrChannels) {
    struct Case {
        const char* name;
        AudioFormat format;
    } cases[] = {
        {"noRate", AudioFormat::float32(0, 1)},
        {"negativeRate", AudioFormat::float32(-16000, 1)},
        {"rateNotANumber", AudioFormat::float32(std::numeric_limits<double>::quiet_NaN(), 1)},
        {"infiniteRate", AudioFormat::int16(std::numeric_limits<double>::infinity(), 1)},
        {"noChannels", AudioFormat::int16(16000, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PcmBuffer::make(c.format, 4096), nullptr);
    }
}

TEST(PcmBuffer, KeepsEachChannelApartAndOffersOnlyItsOwnSampleType) {
    auto buffer = PcmBuffer::make(AudioFormat::float32(48000, 2), 8);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->frameLength(), 0U);
    // Views follow the frame length, not the capacity of 8, so a new buffer shows no samples.
    EXPECT_TRUE(buffer->floatChannel(0).empty());

    buffer->setFrameLength(4);
    for (auto& sample : buffer->floatChannel(0)) sample = 0.25F;
    for (auto& sample : buffer->floatChannel(1)) sample = -0.5F;
    EXPECT_EQ(buffer->floatChannel(0).size(), 4U);
    // Read after both channels were filled, so a write to channel 1 that reached channel 0 would
    // show.
    for (float sample : buffer->floatChannel(0)) EXPECT_EQ(sample, 0.25F);
    for (float sample : buffer->floatChannel(1)) EXPECT_EQ(sample, -0.5F);

    // A channel past the last one, or the wrong sample type, gives an empty view.
    EXPECT_TRUE(buffer->floatChannel(2).empty());
    EXPECT_TRUE(buffer->int16Channel(0).empty());
}

// Asking for 5000 frames is cut to the capacity of 100.
TEST(PcmBuffer, FrameLengthStopsAtTheCapacity) {
    auto buffer = PcmBuffer::make(AudioFormat::int16(16000, 1), 100);
    buffer->setFrameLength(5000);
    EXPECT_EQ(buffer->frameLength(), 100U);
    EXPECT_EQ(buffer->int16Channel(0).size(), 100U);
}

}  // namespace
}  // namespace halcyra

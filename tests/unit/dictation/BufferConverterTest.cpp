/*
 * Checks the conversion of captured sound to another rate, sample type and channel count. make()
 * builds a converter for one fixed pair of formats, or gives nullptr if the pair cannot be served;
 * convert() then gives a buffer, or nullptr when no frame comes out. A converter carries its
 * resampler's history from call to call, so the buffers of one recording go through the same
 * converter in order, and a test that needs a fresh start makes a new one.
 */
#include "core/dictation/BufferConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace halcyra {
namespace {

const AudioFormat kMicrophone = AudioFormat::float32(48000, 1);
// What the on-device recognizer reads.
const AudioFormat kRecognizer = AudioFormat::int16(16000, 1);

// A buffer in `format` holding `frames` samples of `sample(frame, channel)`.
template <typename Sample>
std::shared_ptr<const PcmBuffer> buffer(const AudioFormat& format, std::uint32_t frames,
                                        Sample sample) {
    // The samples are written through floatChannel below, so `format` has to be a float format;
    // the integer ones serve only as conversion targets here.
    auto made = PcmBuffer::make(format, frames);
    made->setFrameLength(frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c) {
        auto plane = made->floatChannel(c);
        for (std::uint32_t f = 0; f < frames; ++f) plane[f] = sample(f, c);
    }
    return made;
}

// A 440 Hz tone at half scale. `first` is the position of the buffer's first frame in the whole
// sound: tone(4096, 4096) carries on where tone(4096) stopped, and a given frame has the same
// value however the sound is cut.
std::shared_ptr<const PcmBuffer> tone(std::uint32_t frames, std::uint32_t first = 0) {
    return buffer(kMicrophone, frames, [first](std::uint32_t f, std::uint32_t) {
        return 0.5F *
               static_cast<float>(std::sin(2 * std::numbers::pi * 440 * (first + f) / 48000));
    });
}

// `perChannel` needs a value for each channel of `format`, as it is indexed by channel number
// without a check.
std::shared_ptr<const PcmBuffer> constant(const AudioFormat& format, std::uint32_t frames,
                                          std::vector<float> perChannel) {
    return buffer(format, frames,
                  [perChannel](std::uint32_t, std::uint32_t c) { return perChannel[c]; });
}

TEST(BufferConverter, EqualFormatsPassTheVeryBufferThrough) {
    auto converter = BufferConverter::make(kMicrophone, kMicrophone);
    ASSERT_NE(converter, nullptr);
    const auto captured = tone(4096);
    // Compares the pointers, not the samples: no copy is made.
    EXPECT_EQ(converter->convert(captured), captured);
    EXPECT_EQ(converter->output(), kMicrophone);
}

TEST(BufferConverter, IsNotMadeWhenTheFormatsCannotBeConverted) {
    struct Case {
        const char* name;
        AudioFormat from;
        AudioFormat to;
    } cases[] = {
        {"outputWithoutChannels", kMicrophone, AudioFormat::int16(16000, 0)},
        {"inputWithoutRate", AudioFormat::float32(0, 1), kRecognizer},
        {"rateNotWholeHertz", AudioFormat::float32(44100.5, 1), kRecognizer},
        {"moreChannelsThanGStreamerHandles", AudioFormat::float32(48000, 65), kRecognizer},
        {"equalButUnusable", AudioFormat::float32(0, 0), AudioFormat::float32(0, 0)},
    };
    // The last case shows that equal formats are no way round the check: they must be usable
    // before a converter may pass buffers through.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BufferConverter::make(c.from, c.to), nullptr);
    }
}

TEST(BufferConverter, RoomForTheOutputIsTheRateRatioRoundedUpPlus32) {
    struct Case {
        const char* name;
        double outputRate;
        double inputRate;
        std::uint32_t frames;
        std::optional<std::uint32_t> capacity;
    } cases[] = {
        {"microphoneToRecognizer", 16000, 48000, 4096, 1398},
        {"cdRateToRecognizer", 16000, 44100, 4096, 1519},
        {"sameRate", 16000, 16000, 4096, 4128},
        {"upsampling", 48000, 16000, 4096, 12320},
        {"noFrames", 16000, 48000, 0, 32},
        {"beyondThirtyTwoBits", 48000, 1, 4'000'000'000U, std::nullopt},
    };
    // Worked through for the microphone: 4096 * 16000 / 48000 = 1365.33, rounded up to 1366, plus
    // 32 gives 1398. The last case would need 192,000,000,000,000 frames, more than 32 bits hold,
    // so there is no capacity at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BufferConverter::outputCapacity(c.outputRate, c.inputRate, c.frames), c.capacity);
    }
}

TEST(BufferConverter, ConvertsAMicrophoneBufferForTheRecognizer) {
    auto converter = BufferConverter::make(AudioFormat::float32(48000, 2), kRecognizer);
    ASSERT_NE(converter, nullptr);
    const auto converted =
        converter->convert(constant(AudioFormat::float32(48000, 2), 4096, {0.5F, 0.5F}));
    ASSERT_NE(converted, nullptr);
    EXPECT_EQ(converted->format(), kRecognizer);
    EXPECT_EQ(converted->frameCapacity(), 1398U);
    EXPECT_GT(converted->frameLength(), 0U);
    // 1366 is the rate ratio rounded up, without the 32 spare frames. The length may fall short of
    // it because the resampler holds some frames back.
    EXPECT_LE(converted->frameLength(), 1366U);
}

// So nullptr does not have to mean failure: the frame stays in the converter and counts towards
// later output, which the next test relies on.
TEST(BufferConverter, AConversionThatYieldsNoFrameGivesNothing) {
    auto converter = BufferConverter::make(kMicrophone, kRecognizer);
    // A fresh resampler keeps its first frames back until it has heard enough.
    EXPECT_EQ(converter->convert(tone(1)), nullptr);
}

TEST(BufferConverter, CuttingTheSoundIntoOtherBuffersDoesNotChangeIt) {
    // The resampler's history runs on from buffer to buffer, also through inputs
    // too short to give a frame, so the recognizer hears the same sound however
    // the capture cut it.
    auto whole = BufferConverter::make(kMicrophone, kRecognizer);
    auto pieces = BufferConverter::make(kMicrophone, kRecognizer);
    std::vector<std::int16_t> fromWhole;
    std::vector<std::int16_t> fromPieces;
    // Skips a missing result, since the 1-frame and 2-frame pieces may give no output of their
    // own.
    const auto collect = [](std::vector<std::int16_t>& into, const auto& converted) {
        if (converted == nullptr) return;
        const auto samples = converted->int16Channel(0);
        into.insert(into.end(), samples.begin(), samples.end());
    };
    for (std::uint32_t first = 0; first < 3 * 4096; first += 4096) {
        collect(fromWhole, whole->convert(tone(4096, first)));
    }
    std::uint32_t first = 0;
    // 1 + 2 + 4093 and 100 + 3996 each make 4096, so the pieces cover the same 12288 frames as the
    // three whole buffers, with cuts in other places.
    for (std::uint32_t size : {1U, 2U, 4093U, 100U, 3996U, 4096U}) {
        collect(fromPieces, pieces->convert(tone(size, first)));
        first += size;
    }
    ASSERT_EQ(first, 3U * 4096);
    // Exact equality, with no tolerance: a resampler restarted at a cut would show up here.
    EXPECT_EQ(fromPieces, fromWhole);
    // About a third of the frames, less what the resampler still holds.
    EXPECT_GT(fromWhole.size(), 4096U - 64);
    // 12288 / 3 = 4096 is the most that can come out.
    EXPECT_LE(fromWhole.size(), 4096U);
}

TEST(BufferConverter, ScalesSamplesAndMixesChannelsDown) {
    struct Case {
        const char* name;
        AudioFormat from;
        std::vector<float> channels;
        std::int16_t sample;
    } cases[] = {
        {"halfScale", AudioFormat::float32(16000, 1), {0.5F}, 16384},
        {"negativeHalfScale", AudioFormat::float32(16000, 1), {-0.5F}, -16384},
        {"silence", AudioFormat::float32(16000, 1), {0}, 0},
        {"beyondFullScaleIsClipped", AudioFormat::float32(16000, 1), {1.5F}, 32767},
        {"stereoAlike", AudioFormat::float32(16000, 2), {0.5F, 0.5F}, 16384},
        {"stereoOneSided", AudioFormat::float32(16000, 2), {0.5F, 0}, 8192},
        {"fourChannelArray", AudioFormat::float32(16000, 4), {0.5F, 0.5F, 0.5F, 0.5F}, 16384},
    };
    // Input and output share one rate, so nothing is held back and 256 frames give exactly 256.
    // Half scale is 0.5 * 32768 = 16384; one-sided stereo is averaged to 0.25, which gives 8192;
    // 1.5 is beyond the range and stops at 32767. The tolerance of 1 leaves room for rounding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converter = BufferConverter::make(c.from, kRecognizer);
        ASSERT_NE(converter, nullptr);
        const auto converted = converter->convert(constant(c.from, 256, c.channels));
        ASSERT_NE(converted, nullptr);
        ASSERT_EQ(converted->frameLength(), 256U);
        for (std::int16_t sample : converted->int16Channel(0)) {
            EXPECT_NEAR(sample, c.sample, 1);
        }
    }
}

TEST(BufferConverter, LeavesTheCallersArithmeticAsItWas) {
    // The smallest floats (denormals) must still count after a conversion: some of
    // GStreamer's code would have the thread flush them to zero from then on.
    auto converter = BufferConverter::make(AudioFormat::float32(48000, 2), kRecognizer);
    ASSERT_NE(converter->convert(constant(AudioFormat::float32(48000, 2), 4096, {0.5F, 0.5F})),
              nullptr);
    // volatile makes the multiplication happen at run time, under the thread's current
    // floating-point mode; otherwise the compiler could work it out beforehand and the check would
    // prove nothing. 1e-40 lies below the smallest normal float, about 1.18e-38.
    volatile float denormal = 1e-40F;
    EXPECT_NE(denormal * 1.0F, 0.0F);
}

TEST(BufferConverter, ABufferInAnotherFormatGivesNothing) {
    auto converter = BufferConverter::make(kMicrophone, kRecognizer);
    EXPECT_EQ(converter->convert(constant(AudioFormat::float32(44100, 1), 4096, {0.5F})), nullptr);
    EXPECT_EQ(converter->convert(constant(kMicrophone, 0, {0.5F})), nullptr);
    // The two refusals above must leave the converter usable for the next matching buffer.
    EXPECT_NE(converter->convert(tone(4096)), nullptr);
}

}  // namespace
}  // namespace halcyra

/*
 * Feeds hand-made microphone buffers to the blocks that MicrophoneTap builds and reads back what
 * comes out. A block sends the level of each captured buffer to the updates stream; the audio goes
 * either through a converter to the inputs stream or through a RecognitionFeed to the request set
 * at that moment. The tests call the block directly, then finish each stream and drain it, so no
 * audio device is involved.
 */
#include "core/dictation/MicrophoneTap.h"

#include <gtest/gtest.h>
#include <asio/use_awaitable.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

// Three captured frames make one recognizer frame, and the sample type changes as well, so a
// buffer going from one format to the other really has to be converted.
const AudioFormat kMicrophone = AudioFormat::float32(48000, 1);
const AudioFormat kRecognizer = AudioFormat::int16(16000, 1);

using Buffers = AsyncStream<std::shared_ptr<const PcmBuffer>>;
using Updates = AsyncStream<DictationUpdate>;

// Capture that only answers its input format.
class FormatOnlyCapture final : public AudioCapture {
public:
    explicit FormatOnlyCapture(AudioFormat format) : format_(format) {}
    AudioFormat inputFormat() override { return format_; }
    void installTap(std::uint32_t, const AudioFormat&, TapBlock) override {}
    void removeTap() override {}
    void setEndHandler(EndHandler) override {}
    void start() override {}
    void stop() override {}

private:
    AudioFormat format_;
};

// Keeps the shared pointers it is given, so a test can tell the captured buffer itself from a copy
// with the same samples.
class RecordingRequest final : public RecognitionRequest {
public:
    void append(std::shared_ptr<const PcmBuffer> buffer) override {
        buffers.push_back(std::move(buffer));
    }
    void endAudio() override {}
    std::vector<std::shared_ptr<const PcmBuffer>> buffers;
};

// Collects values until `next` answers an empty optional, which marks the end of the stream. The
// stream is taken by value because the coroutine must own it while it is suspended.
template <typename T>
asio::awaitable<std::vector<T>> readAll(AsyncStream<T> stream) {
    std::vector<T> values;
    for (;;) {
        std::optional<T> value = co_await stream.next(asio::use_awaitable);
        if (!value) break;
        values.push_back(std::move(*value));
    }
    co_return values;
}

// The finish comes first, since readAll would otherwise wait for more values; those already
// written are still delivered. The stream is moved from, so it can be read this way once.
template <typename T>
std::vector<T> finishAndRead(AsyncStream<T>& stream,
                             const typename AsyncStream<T>::Continuation& writer) {
    writer.finish();
    return test::runToEnd(readAll(std::move(stream)));
}

// Full scale on the microphone: level 1, whatever the recognizer's format makes of it.
std::shared_ptr<const PcmBuffer> fullScale(std::uint32_t frames) {
    auto buffer = PcmBuffer::make(kMicrophone, frames);
    // The length must be set before the samples are written: a channel's view covers frameLength
    // frames, and a new buffer has none, so the loop below would write nothing.
    buffer->setFrameLength(frames);
    for (auto& sample : buffer->floatChannel(0)) sample = 1.0F;
    return buffer;
}

// A usable format comes back unchanged. Not-a-number has a row of its own because each ordered
// comparison with it is false, so a test for `rate <= 0` would let it pass.
TEST(MicrophoneTap, InputFormatNeedsARateAndAChannel) {
    struct Case {
        const char* name;
        AudioFormat reported;
        std::optional<AudioFormat> usable;
    } cases[] = {
        {"microphone", kMicrophone, kMicrophone},
        {"stereoCd", AudioFormat::float32(44100, 2), AudioFormat::float32(44100, 2)},
        {"noRate", AudioFormat::float32(0, 1), std::nullopt},
        {"noChannels", AudioFormat::float32(48000, 0), std::nullopt},
        {"nothingAtAll", AudioFormat{}, std::nullopt},
        {"rateNotANumber", AudioFormat::float32(std::numeric_limits<double>::quiet_NaN(), 1),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FormatOnlyCapture capture(c.reported);
        EXPECT_EQ(MicrophoneTap::inputFormat(capture), c.usable);
    }
}

TEST(MicrophoneTap, AnalyzerBlockMeasuresWhatWasCapturedThenYieldsItConverted) {
    auto [inputs, inputWriter] = Buffers::make();
    auto [updates, updateWriter] = Updates::make();
    auto block = MicrophoneTap::analyzer(BufferConverter::make(kMicrophone, kRecognizer),
                                         inputWriter, updateWriter);
    block(fullScale(4096));
    block(fullScale(4096));
    // The block is let go before the streams are finished, so nothing more is written while they
    // are read.
    block = nullptr;

    EXPECT_EQ(finishAndRead(updates, updateWriter),
              (std::vector{DictationUpdate::level(1), DictationUpdate::level(1)}));
    const auto converted = finishAndRead(inputs, inputWriter);
    ASSERT_EQ(converted.size(), 2U);
    for (const auto& buffer : converted) EXPECT_EQ(buffer->format(), kRecognizer);
}

// At 48000 to 16000 a single captured frame is a third of an output frame, so the converter has
// nothing to give. The level is still sent, as it is measured on the captured buffer.
TEST(MicrophoneTap, AnalyzerBlockDropsABufferThatGivesNoFrameButKeepsItsLevel) {
    auto [inputs, inputWriter] = Buffers::make();
    auto [updates, updateWriter] = Updates::make();
    auto block = MicrophoneTap::analyzer(BufferConverter::make(kMicrophone, kRecognizer),
                                         inputWriter, updateWriter);
    block(fullScale(1));
    block = nullptr;

    EXPECT_EQ(finishAndRead(updates, updateWriter), (std::vector{DictationUpdate::level(1)}));
    EXPECT_TRUE(finishAndRead(inputs, inputWriter).empty());
}

// With equal formats the very same buffer is passed on. Comparing vectors of shared pointers
// compares addresses, so a copy with equal samples would fail here.
TEST(MicrophoneTap, AnalyzerBlockHandsOnTheCapturedBufferWhenFormatsAgree) {
    auto [inputs, inputWriter] = Buffers::make();
    auto [updates, updateWriter] = Updates::make();
    auto block = MicrophoneTap::analyzer(BufferConverter::make(kMicrophone, kMicrophone),
                                         inputWriter, updateWriter);
    const auto captured = fullScale(4096);
    block(captured);
    block = nullptr;

    EXPECT_EQ(finishAndRead(inputs, inputWriter),
              (std::vector<std::shared_ptr<const PcmBuffer>>{captured}));
}

TEST(MicrophoneTap, RecognitionFeedBlockAppendsTheCapturedBufferToTheCurrentRequest) {
    auto feed = std::make_shared<RecognitionFeed>();
    auto [updates, updateWriter] = Updates::make();
    auto block = MicrophoneTap::recognitionFeed(feed, updateWriter);

    block(fullScale(4096));  // no request yet: only the level
    auto request = std::make_shared<RecordingRequest>();
    // The block was made before this request existed. It shares the feed and looks up the request
    // for each buffer, and the earlier buffer is not replayed to it.
    feed->setRequest(request);
    const auto captured = fullScale(4096);
    block(captured);
    block = nullptr;

    EXPECT_EQ(finishAndRead(updates, updateWriter),
              (std::vector{DictationUpdate::level(1), DictationUpdate::level(1)}));
    EXPECT_EQ(request->buffers, (std::vector<std::shared_ptr<const PcmBuffer>>{captured}));
}

}  // namespace
}  // namespace halcyra

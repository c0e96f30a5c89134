/*
 * Puts recording requests into a feed and checks which of them gets the audio. The feed holds one
 * request at a time: setting another replaces it, and setting null leaves none. What `append`
 * returns tells whether a request took the buffer.
 */
#include "core/dictation/RecognitionFeed.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace halcyra {
namespace {

class RecordingRequest final : public RecognitionRequest {
public:
    void append(std::shared_ptr<const PcmBuffer> buffer) override {
        buffers.push_back(std::move(buffer));
    }
    void endAudio() override { ++ends; }

    std::vector<std::shared_ptr<const PcmBuffer>> buffers;
    int ends = 0;
};

std::shared_ptr<const PcmBuffer> captured() {
    auto buffer = PcmBuffer::make(AudioFormat::float32(48000, 1), 4096);
    buffer->setFrameLength(4096);
    return buffer;
}

TEST(RecognitionFeed, BuffersReachOnlyTheCurrentRequest) {
    RecognitionFeed feed;
    EXPECT_FALSE(feed.hasRequest());
    EXPECT_FALSE(feed.append(captured()));

    auto first = std::make_shared<RecordingRequest>();
    feed.setRequest(first);
    const auto one = captured();
    EXPECT_TRUE(feed.append(one));
    ASSERT_EQ(first->buffers.size(), 1U);
    EXPECT_EQ(first->buffers[0], one);

    auto second = std::make_shared<RecordingRequest>();
    feed.setRequest(second);
    EXPECT_TRUE(feed.append(captured()));
    EXPECT_EQ(first->buffers.size(), 1U);
    EXPECT_EQ(second->buffers.size(), 1U);

    // Null clears the feed, after which a buffer is refused and the former request keeps the one
    // it had.
    feed.setRequest(nullptr);
    EXPECT_FALSE(feed.hasRequest());
    EXPECT_FALSE(feed.append(captured()));
    EXPECT_EQ(second->buffers.size(), 1U);
}

TEST(RecognitionFeed, EndsTheAudioOfTheCurrentRequestOnly) {
    RecognitionFeed feed;
    feed.endAudio();  // no request: nothing to end

    auto first = std::make_shared<RecordingRequest>();
    auto second = std::make_shared<RecordingRequest>();
    // Replacing a request does not end its audio: `first` still has no ends afterwards, so a
    // caller who wants that must call endAudio before the switch.
    feed.setRequest(first);
    feed.setRequest(second);
    feed.endAudio();
    EXPECT_EQ(first->ends, 0);
    EXPECT_EQ(second->ends, 1);
}

TEST(RecognitionFeed, LetsGoOfAReplacedRequest) {
    RecognitionFeed feed;
    auto first = std::make_shared<RecordingRequest>();
    // A weak pointer does not keep the request alive. The move below hands the last strong
    // reference to the feed, so expiry proves that the feed dropped it.
    std::weak_ptr<RecordingRequest> watch = first;
    feed.setRequest(std::move(first));
    feed.setRequest(std::make_shared<RecordingRequest>());
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace halcyra

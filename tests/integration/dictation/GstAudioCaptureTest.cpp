/*
 * Runs GstAudioCapture on real GStreamer pipelines (test tones, recordings and a source that
 * stalls) and checks the formats it reports, the buffers it hands to its tap and the way it
 * reports an end. Tests that listen install a tap and an end handler first, then start, wait,
 * stop, and only then compare. Recording is where the threads meet: the capture's callbacks fill
 * it under a mutex, while the test's thread waits on its condition variable. Stopping on request
 * must never look like an end, so several tests check that the end handler stayed silent.
 */
#include "core/dictation/GstAudioCapture.h"

#include <gtest/gtest.h>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/AudioLevel.h"
#include "core/dictation/BufferConverter.h"
#include "core/dictation/MicrophoneTap.h"
#include "support/StalledSource.h"
#include "support/TempDir.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// Human recordings that ship with PocketSphinx's test data.
const fs::path kRecordings = "/usr/share/pocketsphinx/test/data";
// "go forward ten meters": raw 16 kHz, 16-bit, mono, little-endian.
const fs::path kGoForward = kRecordings / "goforward.raw";
// A WAV file names its own rate and sample format in its header, so fileSource() is enough to read
// it, unlike the raw recording.
const fs::path kCardsWav = kRecordings / "cards/001.wav";

// Only against a hang: every source here ends on its own well within this.
constexpr auto kPatience = std::chrono::seconds(60);

// Raw samples carry no header, so rawaudioparse has to be told the format; use-sink-caps=false
// makes it go by the properties given here. The path goes in unquoted, so it must hold no spaces
// or quotes.
std::string rawSource(const fs::path& file) {
    return "filesrc location=" + file.string() +
           " ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le"
           " sample-rate=16000 num-channels=1";
}

// Reads the file without GStreamer, as an independent reference for what a capture delivers. A
// file that can't be opened gives an empty vector, and an odd last byte is dropped.
std::vector<std::int16_t> rawSamples(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Through unsigned char, because a negative char would be sign-extended and overwrite the
        // high byte in the OR below.
        const auto low = static_cast<unsigned char>(bytes[2 * i]);
        const auto high = static_cast<unsigned char>(bytes[2 * i + 1]);
        // The low byte comes first: 0x34 then 0xFE gives 0xFE34, which as a signed 16-bit number
        // is -460.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return samples;
}

// What a capture delivered, gathered from its streaming thread.
class Recording {
public:
    // The callback keeps a bare `this`, as endHandler()'s does, so the Recording must stay alive
    // for as long as the capture can call it.
    TapBlock tap() {
        return [this](const std::shared_ptr<const PcmBuffer>& buffer) {
            std::lock_guard guard(mutex_);
            buffers_.push_back(buffer);
            changed_.notify_all();
        };
    }

    AudioCapture::EndHandler endHandler() {
        return [this](std::optional<std::string> error) {
            std::lock_guard guard(mutex_);
            // Appended, not overwritten, so that an end reported twice shows up as two entries.
            ends_.push_back(std::move(error));
            // Counted at the moment of the end: a buffer delivered afterwards would be missing
            // from this number, which is how a test can tell that the end came last.
            framesAtEnd_ = frames();
            changed_.notify_all();
        };
    }

    // False when kPatience runs out. The condition is checked before sleeping, so an end that came
    // before this call is not missed.
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return !ends_.empty(); });
    }
    // `count` is the total since the Recording was made, not since the latest start, so a test
    // that restarts must ask for more than it already has.
    bool waitForBuffers(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return buffers_.size() >= count; });
    }

    // A copy taken under the lock, so the caller can go through it while the capture may still be
    // adding buffers. The samples themselves are shared, not copied.
    std::vector<std::shared_ptr<const PcmBuffer>> buffers() {
        std::lock_guard guard(mutex_);
        return buffers_;
    }
    std::vector<std::optional<std::string>> ends() {
        std::lock_guard guard(mutex_);
        return ends_;
    }
    std::size_t framesAtEnd() {
        std::lock_guard guard(mutex_);
        return framesAtEnd_;
    }

private:
    // Call with mutex_ held. It takes no lock itself, because endHandler() calls it while holding
    // this non-recursive mutex.
    std::size_t frames() const {
        std::size_t total = 0;
        for (const auto& buffer : buffers_) total += buffer->frameLength();
        return total;
    }

    // Guards all the fields below; changed_ is notified after each buffer and each end.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<const PcmBuffer>> buffers_;
    std::vector<std::optional<std::string>> ends_;
    std::size_t framesAtEnd_ = 0;
};

// Returns only once the stream has ended, so the writer must have been finished or the reading
// waits on.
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

TEST(GstAudioCapture, ReportsWhatTheSourceDeliversAsFloatAudio) {
    struct Case {
        const char* name;
        std::string source;
        AudioFormat format;
    } cases[] = {
        {"stereoTestTone", "audiotestsrc ! audio/x-raw,rate=48000,channels=2",
         AudioFormat::float32(48000, 2)},
        {"rawRecording", rawSource(kGoForward), AudioFormat::float32(16000, 1)},
        {"wavRecording", GstAudioCapture::fileSource(kCardsWav), AudioFormat::float32(16000, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Neither a tap nor a start is needed to ask for the format.
        GstAudioCapture capture(c.source);
        // Only the end is recorded here: the tap installed below is the real analyzer tap, which
        // writes to the two streams.
        EXPECT_EQ(capture.inputFormat(), c.format);
        EXPECT_EQ(MicrophoneTap::inputFormat(capture), c.format);
    }
}

TEST(GstAudioCapture, ASourceThatCannotDeliverHasNoInputAndDoesNotStart) {
    test::TempDir folder;
    test::writeFile(folder / "notes.txt", "These are words on a page, not sound.\n");
    struct Case {
        const char* name;
        std::string source;
    } cases[] = {
        {"missingFile", GstAudioCapture::fileSource(folder / "missing.wav")},
        {"notAudio", GstAudioCapture::fileSource(folder / "notes.txt")},
        {"unknownElement", "halcyranosuchsrc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GstAudioCapture capture(c.source);
        // A default AudioFormat is how the capture says it has no input, and MicrophoneTap turns
        // that into nullopt.
        EXPECT_EQ(capture.inputFormat(), AudioFormat{});
        EXPECT_EQ(MicrophoneTap::inputFormat(capture), std::nullopt);

        Recording recording;
        // Installing the tap succeeds even though the source can't deliver, since its format is
        // given by the caller; the failure shows only at start().
        capture.installTap(MicrophoneTap::bufferSize, AudioFormat::float32(16000, 1),
                           recording.tap());
        capture.setEndHandler(recording.endHandler());
        try {
            capture.start();
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            // Just that there is a message: its wording differs from one broken source to the
            // next.
            EXPECT_STRNE(error.what(), "");
        }
        // The failure was the start's to report, not the end handler's.
        EXPECT_TRUE(recording.ends().empty());
        EXPECT_TRUE(recording.buffers().empty());
        // Stopping a capture that never started has to be harmless.
        capture.stop();
    }
}

TEST(GstAudioCapture, DeliversARecordingInTapSizedBuffersThenEndsOnce) {
    const auto original = rawSamples(kGoForward);
    // The buffer counts below are worked out from this length, so a different recording fails here
    // first, with a plain reason.
    ASSERT_EQ(original.size(), 44580U);
    const AudioFormat format = AudioFormat::float32(16000, 1);

    GstAudioCapture capture(rawSource(kGoForward));
    Recording recording;
    capture.installTap(MicrophoneTap::bufferSize, format, recording.tap());
    capture.setEndHandler(recording.endHandler());
    capture.start();
    ASSERT_TRUE(recording.waitForEnd());
    capture.stop();

    const auto buffers = recording.buffers();
    ASSERT_EQ(buffers.size(), 11U);
    for (std::size_t i = 0; i + 1 < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i]->frameLength(), 4096U);
        EXPECT_EQ(buffers[i]->format(), format);
    }
    // 44580 = 10 × 4096 + 3620: the recording's tail is not lost.
    EXPECT_EQ(buffers.back()->frameLength(), 3620U);
    // One end and no error: the recording simply ran out.
    EXPECT_EQ(recording.ends(), (std::vector<std::optional<std::string>>{std::nullopt}));
    // All the samples had reached the tap before the end was reported, the short last buffer
    // included.
    EXPECT_EQ(recording.framesAtEnd(), original.size());

    // What the recognizer reads is the recording itself.
    auto converter = BufferConverter::make(format, AudioFormat::int16(16000, 1));
    // Both formats run at 16 kHz, so only the sample type changes and the count must stay exactly
    // the same.
    std::vector<std::int16_t> heard;
    for (const auto& buffer : buffers) {
        const auto converted = converter->convert(buffer);
        ASSERT_NE(converted, nullptr);
        const auto samples = converted->int16Channel(0);
        heard.insert(heard.end(), samples.begin(), samples.end());
    }
    ASSERT_EQ(heard.size(), original.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        // Going from 16-bit to float and back may round by one step, so a difference of 1 is
        // allowed.
        ASSERT_NEAR(heard[i], original[i], 1) << "at sample " << i;
    }
}

TEST(GstAudioCapture, FeedsTheRecognizerAndMetersTheLevelOfWhatItHears) {
    // 24 × 1024 frames: six taps of 4096 at 48 kHz.
    struct Case {
        const char* name;
        std::string wave;
        // The expected meter value: the RMS level in decibels, with -50 dB at 0 and 0 dB at 1. A
        // sine of amplitude 0.1 has an RMS of about 0.0707, or -23 dB, which gives (-23 + 50) / 50
        // = 0.54. A full-scale square wave has an RMS of 1, or 0 dB, and gives 1. Silence has no
        // finite decibel value and must read 0.
        double level;
    } cases[] = {
        {"tenthVolumeSine", "wave=sine volume=0.1",
         (20 * std::log10(0.1 / std::sqrt(2)) + 50) / 50},
        {"silence", "wave=silence", 0},
        {"fullScaleSquare", "wave=square volume=1.0", 1},
    };
    const AudioFormat microphone = AudioFormat::float32(48000, 1);
    const AudioFormat recognizer = AudioFormat::int16(16000, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GstAudioCapture capture("audiotestsrc " + c.wave +
                                " num-buffers=24 samplesperbuffer=1024"
                                " ! audio/x-raw,rate=48000,channels=1");
        ASSERT_EQ(MicrophoneTap::inputFormat(capture), microphone);
        auto [inputs, inputWriter] = AsyncStream<std::shared_ptr<const PcmBuffer>>::make();
        auto [updates, updateWriter] = AsyncStream<DictationUpdate>::make();
        Recording recording;
        capture.installTap(MicrophoneTap::bufferSize, microphone,
                           MicrophoneTap::analyzer(BufferConverter::make(microphone, recognizer),
                                                   inputWriter, updateWriter));
        capture.setEndHandler(recording.endHandler());
        capture.start();
        ASSERT_TRUE(recording.waitForEnd());
        capture.stop();
        // The tap holds both writers, so it is taken away before they are finished and can't write
        // to a stream that has ended.
        capture.removeTap();
        // Without these two calls, readAll() below would wait for more values after the last one.
        inputWriter.finish();
        updateWriter.finish();

        // Read only after the capture is over, so this also relies on the streams holding unread
        // values in order.
        const auto levels = test::runToEnd(readAll(std::move(updates)));
        ASSERT_EQ(levels.size(), 6U);
        for (const auto& update : levels) {
            const auto* level = std::get_if<DictationUpdate::Level>(&update.value);
            ASSERT_NE(level, nullptr);
            EXPECT_NEAR(level->value, c.level, 0.01);
        }
        const auto converted = test::runToEnd(readAll(std::move(inputs)));
        std::size_t frames = 0;
        for (const auto& buffer : converted) {
            EXPECT_EQ(buffer->format(), recognizer);
            frames += buffer->frameLength();
        }
        // A third of 24576 frames, less what the resampler still holds at the end.
        EXPECT_LE(frames, 8192U);
        EXPECT_GT(frames, 8192U - 64);
    }
}

TEST(GstAudioCapture, ASourceThatFailsWhileRunningEndsWithTheSystemsSentence) {
    // Live, so that the failure (after 20 buffers of 1024 frames) comes well after
    // the start has returned.
    GstAudioCapture capture(
        "audiotestsrc is-live=true samplesperbuffer=1024 ! identity error-after=20"
        " ! audio/x-raw,rate=48000,channels=1");
    Recording recording;
    // The tap's size matches the source's buffers, so full taps are delivered well before the
    // failure; with 4096 frames far fewer would be.
    capture.installTap(1024, AudioFormat::float32(48000, 1), recording.tap());
    capture.setEndHandler(recording.endHandler());
    capture.start();
    ASSERT_TRUE(recording.waitForEnd());
    capture.stop();
    const auto ends = recording.ends();
    // A failure ends the capture once, with no second, clean end after it.
    ASSERT_EQ(ends.size(), 1U);
    ASSERT_TRUE(ends[0].has_value());
    // The sentence comes from GStreamer, so only its presence is checked.
    EXPECT_FALSE(ends[0]->empty());
    // What was heard before the failure still reached the tap.
    EXPECT_FALSE(recording.buffers().empty());
}

// A microphone is live: it never runs out, so when it ends it went away, and the
// engine must hear of it like of a failure. A recording runs out without one.
TEST(GstAudioCapture, ALiveSourceThatEndsWentAwayARecordingRanOut) {
    struct Case {
        const char* name;
        std::string source;
        // What the end handler must be given: a sentence for a source that was lost, nullopt for
        // one that ran out.
        std::optional<std::string> end;
    } cases[] = {
        {"live", "audiotestsrc is-live=true num-buffers=4 samplesperbuffer=1024",
         "The audio source went away."},
        {"recording", "audiotestsrc num-buffers=4 samplesperbuffer=1024", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share these caps, so being live is the difference that decides how the end is
        // reported.
        GstAudioCapture capture(c.source + " ! audio/x-raw,rate=48000,channels=1");
        Recording recording;
        capture.installTap(1024, AudioFormat::float32(48000, 1), recording.tap());
        capture.setEndHandler(recording.endHandler());
        capture.start();
        ASSERT_TRUE(recording.waitForEnd());
        capture.stop();
        // Comparing the whole list also checks that the end was reported exactly once.
        EXPECT_EQ(recording.ends(), (std::vector<std::optional<std::string>>{c.end}));
    }
}

// A source whose opening hangs (a sound server that does not answer) costs its caller
// no more than the open limit: it counts as no input, and it does not start.
TEST(GstAudioCapture, AnOpeningThatHangsIsGivenUpAtTheLimit) {
    test::StalledSource stalled;
    // Against a capture that waits for the opening itself: it then fails, not hangs.
    stalled.releaseAfter(std::chrono::seconds(30));
    GstAudioCapture capture(stalled.source(), std::chrono::milliseconds(500));
    Recording recording;

    const auto probing = std::chrono::steady_clock::now();
    EXPECT_EQ(capture.inputFormat(), AudioFormat{});
    // Far above the limit of half a second, to allow for a loaded machine, yet below the 30
    // seconds after which the source is released: a capture that sat out the stall would take too
    // long and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - probing, std::chrono::seconds(15));

    capture.installTap(MicrophoneTap::bufferSize, AudioFormat::float32(16000, 1), recording.tap());
    capture.setEndHandler(recording.endHandler());
    const auto starting = std::chrono::steady_clock::now();
    try {
        // Starting tries the opening anew and has to give up at the limit too, this time by
        // throwing, because the earlier probe could only answer that there is no input.
        capture.start();
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The audio source did not open in time.");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - starting, std::chrono::seconds(15));
    capture.stop();
    // The given-up openings go on once the pipe opens, and reach nobody.
    stalled.release();
    // Neither the openings that were given up nor the failed start may reach the handlers; the
    // start's own exception was the whole report.
    EXPECT_TRUE(recording.ends().empty());
    EXPECT_TRUE(recording.buffers().empty());
}

TEST(GstAudioCapture, DeliversInTheTapsFormatWhateverTheSourceDelivers) {
    const AudioFormat tapFormat = AudioFormat::float32(48000, 2);
    GstAudioCapture capture(
        "audiotestsrc num-buffers=8 samplesperbuffer=1024 ! audio/x-raw,rate=16000,channels=1");
    Recording recording;
    // The tap asks for stereo at 48 kHz while the source gives mono at 16 kHz, so the capture has
    // to convert both the channels and the rate.
    capture.installTap(1024, tapFormat, recording.tap());
    capture.setEndHandler(recording.endHandler());
    capture.start();
    ASSERT_TRUE(recording.waitForEnd());
    capture.stop();
    const auto buffers = recording.buffers();
    ASSERT_FALSE(buffers.empty());
    for (const auto& buffer : buffers) EXPECT_EQ(buffer->format(), tapFormat);
    // Three times the frames at three times the rate, less the resampler's last one
    // or two, which it never completes.
    EXPECT_NEAR(static_cast<double>(recording.framesAtEnd()), 3 * 8 * 1024, 4);
}

TEST(GstAudioCapture, RefusesATapItCannotServe) {
    GstAudioCapture capture("audiotestsrc is-live=true");
    const AudioFormat format = AudioFormat::float32(48000, 1);
    const TapBlock ignore = [](const std::shared_ptr<const PcmBuffer>&) {};
    // A tap needs a buffer size above zero, a format with a real sample rate and a block to call;
    // each of these three calls breaks one of those rules.
    EXPECT_THROW(capture.installTap(0, format, ignore), std::logic_error);
    EXPECT_THROW(capture.installTap(4096, AudioFormat::float32(0, 1), ignore), std::logic_error);
    EXPECT_THROW(capture.installTap(4096, format, nullptr), std::logic_error);

    capture.installTap(4096, format, ignore);
    // Only one tap at a time: the first has to be removed before another is installed.
    EXPECT_THROW(capture.installTap(4096, format, ignore), std::logic_error);
    capture.removeTap();
    // Starting without a tap is allowed. It was removed just above, so the refusal that follows is
    // due to the running capture and not to a tap already there.
    capture.start();
    EXPECT_THROW(capture.installTap(4096, format, ignore), std::logic_error);
    capture.stop();
    // Once stopped, the capture takes a tap again.
    capture.installTap(4096, format, ignore);
}

TEST(GstAudioCapture, ARemovedTapHearsNothingMoreWhileTheSourceGoesOn) {
    // A live source paces its buffers in real time, so the ones after the removal
    // certainly come after it.
    GstAudioCapture capture(
        "audiotestsrc is-live=true num-buffers=40 samplesperbuffer=1024"
        " ! audio/x-raw,rate=44100,channels=1");
    Recording recording;
    capture.installTap(MicrophoneTap::bufferSize, AudioFormat::float32(44100, 1), recording.tap());
    capture.setEndHandler(recording.endHandler());
    capture.start();
    ASSERT_TRUE(recording.waitForBuffers(1));
    capture.removeTap();
    // Read after removeTap() has returned. If a tap call could still be under way then, the count
    // might grow and the comparison at the end would fail.
    const auto heard = recording.buffers().size();
    // The end handler is separate from the tap and still hears the source run out.
    ASSERT_TRUE(recording.waitForEnd());
    capture.stop();
    EXPECT_EQ(recording.buffers().size(), heard);
    // The whole source is 40 × 1024 = 40960 frames, or 10 taps of 4096. Fewer than 10 shows that
    // the tap was removed while audio was still to come, so the check above meant something.
    EXPECT_LT(heard, 10U);
}

TEST(GstAudioCapture, StartsAgainAfterAStopWithoutCallingItAnEnd) {
    GstAudioCapture capture("audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=1");
    Recording recording;
    capture.installTap(MicrophoneTap::bufferSize, AudioFormat::float32(48000, 1), recording.tap());
    capture.setEndHandler(recording.endHandler());
    capture.start();
    capture.start();  // already running: nothing changes
    ASSERT_TRUE(recording.waitForBuffers(1));
    capture.stop();
    // A second stop() changes nothing, like the second start() above.
    capture.stop();
    const auto first = recording.buffers().size();
    // The input format can be asked again once stopped.
    EXPECT_EQ(capture.inputFormat(), AudioFormat::float32(48000, 1));
    // The tap and the end handler stay installed across a stop, so they are not set again here.
    capture.start();
    // One more than the first run left behind, so at least one buffer must come from the second
    // run.
    ASSERT_TRUE(recording.waitForBuffers(first + 1));
    capture.stop();
    // Three calls to stop() and not one end: the handler is for sources that end by themselves.
    EXPECT_TRUE(recording.ends().empty());
}

TEST(GstAudioCapture, FileSourceTakesAnyPath) {
    test::TempDir folder;
    // Quotes, backslashes and spaces have a meaning of their own in a pipeline description, so
    // fileSource() must escape them for the file to be found.
    const auto copy = folder / "a \"quoted\" name with \\ and spaces.wav";
    fs::copy_file(kCardsWav, copy);
    GstAudioCapture capture(GstAudioCapture::fileSource(copy));
    EXPECT_EQ(capture.inputFormat(), AudioFormat::float32(16000, 1));
}

}  // namespace
}  // namespace halcyra

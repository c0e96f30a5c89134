#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/ThreadAffinity.h"
#include "core/dictation/AudioCapture.h"

namespace halcyra {

// Capture through a GStreamer pipeline: the source, then audioconvert and
// audioresample into the tap's format, then an app sink whose streaming thread is
// the capture thread. The source is a pipeline fragment: the microphone
// ("autoaudiosrc", which picks PipeWire/PulseAudio or ALSA), a recording
// (`fileSource`), or any audio source tests need ("audiotestsrc wave=silence").
// Each start builds a fresh pipeline and each stop tears it down completely, so a
// changed default device is picked up on the next start.
//
// A live source (one that paces itself, like a microphone) never runs out, so its
// end is reported as a failure: it went away.
//
// Thread affinity: one caller at a time, not necessarily on the same thread (a
// strand; overlapping calls are asserted against in debug builds). inputFormat() and
// start() block their caller while the source opens, at most the open limit (10 s)
// all told: a
// source whose opening hangs (a sound server that does not answer) is given up
// then, left to stop on its own thread, and counts as no input. So neither belongs
// on the main thread. stop() blocks until the streaming thread has left the tap.
// The tap and the end handler run on GStreamer's streaming thread; for a very short
// recording the end handler may run before start() has returned.
class GstAudioCapture final : public AudioCapture {
public:
    // The default input device. Without one, autoaudiosrc would stand in a silent
    // source; this capture reports that as no input instead.
    static constexpr std::string_view microphone = "autoaudiosrc";

    // A source that decodes the audio file `file` (any format GStreamer decodes).
    static std::string fileSource(const std::filesystem::path& file);

    // How long opening a source may take, all told.
    static constexpr std::chrono::milliseconds defaultOpenLimit{10000};

    explicit GstAudioCapture(std::string source = std::string(microphone),
                             std::chrono::milliseconds openLimit = defaultOpenLimit);
    // Stops capture first.
    ~GstAudioCapture() override;
    GstAudioCapture(const GstAudioCapture&) = delete;
    GstAudioCapture& operator=(const GstAudioCapture&) = delete;

    // Opens the source briefly (unless running) to learn what it delivers; while
    // running, the format it delivers now.
    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
    void removeTap() override;
    void setEndHandler(EndHandler handler) override;
    void start() override;
    void stop() override;

    // Opaque to callers; shared with GStreamer's callbacks.
    struct State;

private:
    SequentialUse use_;
    const std::chrono::milliseconds openLimit_;
    std::shared_ptr<State> state_;
};

}  // namespace halcyra

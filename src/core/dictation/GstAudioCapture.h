#pragma once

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
// Thread affinity: created, used and destroyed on one thread (asserted in debug
// builds). The tap and the end handler run on GStreamer's streaming thread; for a
// very short recording the end handler may run before start() has returned.
// inputFormat() and start() block their caller while the source opens (at most
// 10 s for a sound server that does not answer); stop() blocks until the streaming
// thread has left the tap.
class GstAudioCapture final : public AudioCapture {
public:
    // The default input device. Without one, autoaudiosrc would stand in a silent
    // source; this capture reports that as no input instead.
    static constexpr std::string_view microphone = "autoaudiosrc";

    // A source that decodes the audio file `file` (any format GStreamer decodes).
    static std::string fileSource(const std::filesystem::path& file);

    explicit GstAudioCapture(std::string source = std::string(microphone));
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
    ThreadAffinity affinity_;
    std::unique_ptr<State> state_;
};

}  // namespace halcyra

#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/AudioCapture.h"
#include "core/dictation/AudioFormat.h"
#include "core/dictation/CaptureStrand.h"
#include "core/dictation/DictationEngine.h"
#include "core/dictation/OnDeviceTranscriber.h"
#include "core/dictation/SpeechAnalyzer.h"
#include "core/dictation/TranscriptAccumulator.h"

namespace halcyra {

class EngineTask;

// The dictation engine of the kinds speechTranscriber and dictationTranscriber:
// listens to the microphone and transcribes with one long-lived SpeechAnalyzer fed
// through a converter into the format the analyzer prefers, all on this computer.
// Preparing installs the model into the data folder when it is not there yet, with
// progress. Finishing lets the analyzer decode what it was given, within 5 s.
//
// The microphone is opened, started and stopped off the main thread (CaptureStrand);
// when it fails or goes away while listening, the updates end with the failure.
//
// Make it with AnalyzerDictationEngine::make: its result reader holds it weakly.
//
// Thread affinity: the main thread (every operation; its coroutines must run on one
// single-threaded executor). The tap runs on the capture thread and only yields into
// the two streams; decoding runs on the decoders' decoding thread (SpeechDecoders).
class AnalyzerDictationEngine final : public DictationEngine,
                                      public std::enable_shared_from_this<AnalyzerDictationEngine> {
public:
    // What every analyzer made here (and by file transcription) is given.
    static constexpr SpeechAnalyzer::Options analyzerOptions{
        SpeechAnalyzer::Options::Priority::userInitiated,
        SpeechAnalyzer::Options::Retention::lingering};
    static constexpr std::chrono::milliseconds lastWords{300};
    static constexpr std::chrono::seconds settleLimit{5};

    // The engine for `plan`; none for a plan of the recognizer's kind. `audio` is the
    // microphone (GstAudioCapture in the application).
    static std::shared_ptr<AnalyzerDictationEngine> make(
        const DictationEnginePlan& plan, std::unique_ptr<AudioCapture> audio,
        OnDeviceTranscriber::Models models = OnDeviceTranscriber::Models::live());
    ~AnalyzerDictationEngine() override;

    const DictationEnginePlan& plan() const override { return plan_; }
    // Installs the model (forwarding progress), checks the microphone and makes the
    // analyzer. Throws modelUnavailable or noMicrophone.
    asio::awaitable<void> prepare(Progress progress) override;
    // Throws noMicrophone (also when not prepared), engineFailed when the microphone's
    // audio cannot be converted or the microphone does not start.
    asio::awaitable<Updates> start() override;
    asio::awaitable<std::string> finish() override;
    asio::awaitable<void> cancel() override;

    // Rebuilds the capture side after the audio configuration changed (a device came
    // or went): the same analyzer and input, a new tap in the microphone's new format.
    // Reports a note, or `ended` when the microphone cannot be reopened. Nothing while
    // not listening. Whoever watches the devices calls it, on the main thread.
    asio::awaitable<void> audioConfigurationChanged();

    // True when the analyzer decoded all its input and the results ended within
    // `within`; otherwise the analyzer is cancelled, the results task too, and false.
    // Returns only when its own work has ended.
    static asio::awaitable<bool> settle(std::shared_ptr<SpeechAnalyzer> analyzer,
                                        std::shared_ptr<EngineTask> analysis,
                                        std::shared_ptr<EngineTask> results,
                                        std::chrono::steady_clock::duration within);

private:
    AnalyzerDictationEngine(DictationEnginePlan plan, OnDeviceTranscriber transcriber,
                            std::unique_ptr<AudioCapture> audio);

    void received(std::string_view text, bool isFinal);
    // Stops capture, then ends the analyzer's input.
    asio::awaitable<void> stopMicrophone();
    void close();

    static asio::awaitable<void> readResults(OnDeviceTranscriber transcriber,
                                             std::weak_ptr<AnalyzerDictationEngine> engine);
    static asio::awaitable<void> analyze(std::shared_ptr<SpeechAnalyzer> analyzer,
                                         std::optional<AudioFormat> format,
                                         SpeechAnalyzer::Inputs inputs,
                                         AsyncStream<DictationUpdate>::Continuation updates);

    const DictationEnginePlan plan_;
    const OnDeviceTranscriber transcriber_;
    CaptureStrand audio_;
    std::shared_ptr<SpeechAnalyzer> analyzer_;
    std::optional<AudioFormat> analyzerFormat_;
    std::optional<AudioFormat> feedFormat_;
    std::optional<SpeechAnalyzer::Inputs::Continuation> inputs_;
    std::optional<AsyncStream<DictationUpdate>::Continuation> updates_;
    std::shared_ptr<EngineTask> analysis_;
    std::shared_ptr<EngineTask> results_;
    bool closed_ = false;
    TranscriptAccumulator transcript_;
};

}  // namespace halcyra

#pragma once

#include <functional>
#include <memory>

#include "core/dictation/AudioCapture.h"
#include "core/dictation/OnDeviceTranscriber.h"
#include "core/dictation/PocketSphinxEngineSource.h"

namespace halcyra {

// The engine source the application plans with: PocketSphinxEngineSource making
// AnalyzerDictationEngine for the transcriber kinds and RecognizerDictationEngine for
// the recognizer's, each listening to its own new capture.
//
// Thread affinity: the main thread, like the source and the engines.
class PocketSphinxEngines {
public:
    PocketSphinxEngines() = delete;

    using MakeCapture = std::function<std::unique_ptr<AudioCapture>()>;

    // `microphone` makes each engine's capture (null: GstAudioCapture of the default
    // input); `models` is where the transcribers' models come from and go to.
    static std::shared_ptr<PocketSphinxEngineSource> source(
        MakeCapture microphone = nullptr,
        OnDeviceTranscriber::Models models = OnDeviceTranscriber::Models::live());
};

}  // namespace halcyra

#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/AudioCapture.h"
#include "core/dictation/CaptureStrand.h"
#include "core/dictation/DictationEngine.h"
#include "core/dictation/PocketSphinxDecoder.h"
#include "core/dictation/RecognitionFeed.h"
#include "core/dictation/SpeechDecoders.h"
#include "core/dictation/SpeechModelCatalog.h"
#include "core/dictation/TranscriptAccumulator.h"

namespace halcyra {

class EngineTask;
class RecognizerWorker;
class PocketSphinxRequest;

// What a recognition request's result handler passes to its engine: the words of the
// request so far, and its end. Every signal carries the number of its request, so
// that signals of a replaced request change nothing.
//
// Thread affinity: none (a value); made on the decoding thread, read on the main
// thread.
struct RecognizerSignal {
    struct Text {
        std::string text;
        bool isFinal = false;
        std::int64_t generation = 0;
        bool operator==(const Text&) const = default;
    };
    // No reason: the request ended normally.
    struct Ended {
        std::optional<std::string> reason;
        std::int64_t generation = 0;
        bool operator==(const Ended&) const = default;
    };

    using Stream = AsyncStream<RecognizerSignal>;
    // Called for each result and/or error of one request, on the decoding thread.
    using Handler = std::function<void(std::optional<PocketSphinxDecoder::Hypothesis> result,
                                       std::optional<std::string> error)>;

    // The handler of request `generation`: a result yields `Text`, and a final one then
    // also `Ended` without a reason; an error yields `Ended` with the error's sentence.
    static Handler handler(Stream::Continuation signal, std::int64_t generation);

    bool operator==(const RecognizerSignal&) const = default;

    std::variant<Text, Ended> value;
};

// The dictation engine of the kind speechRecognizer: listens to the microphone and
// recognizes with PocketSphinx, on this computer only. Each recognition request lasts
// one utterance (PocketSphinx ends it when the speaker pauses); a request that ends
// normally is replaced at once while the microphone keeps running, and the final
// words of every request go into one transcript. Requests that keep ending almost at
// once end the dictation with a failure.
//
// The microphone is opened, started and stopped off the main thread (CaptureStrand);
// when it fails or goes away while listening, the updates end with the failure. The
// model's decoder comes from SpeechDecoders and goes back there when the session
// ends, so that the next session need not load it again.
//
// Make it with std::make_shared: its result reader holds it weakly.
//
// Thread affinity: the main thread (every operation; its coroutines must run on one
// single-threaded executor). The tap runs on the capture thread and only feeds the
// current request; decoding runs on the decoders' decoding thread.
class RecognizerDictationEngine final
    : public DictationEngine,
      public std::enable_shared_from_this<RecognizerDictationEngine> {
public:
    // Requests in a row that may end this soon after they began before the engine
    // gives up.
    static constexpr std::chrono::milliseconds quickEnd{300};
    static constexpr int quickEndsAllowed = 5;
    // How long `finish` lets the last words reach the recognizer, and how long it
    // then waits for the final result.
    static constexpr std::chrono::milliseconds lastWords{300};
    static constexpr std::chrono::seconds finalResultLimit{4};

    // `audio` is the microphone (GstAudioCapture in the application); `catalog` finds
    // the model for the plan's locale (none: the engine reports the locale as
    // unsupported when prepared); `decoders` keeps loaded models between sessions.
    RecognizerDictationEngine(DictationEnginePlan plan, std::unique_ptr<AudioCapture> audio,
                              SpeechModelCatalog catalog = SpeechModelCatalog(),
                              std::shared_ptr<SpeechDecoders> decoders = SpeechDecoders::shared());
    ~RecognizerDictationEngine() override;

    // The model's own locale when a model recognizes `locale` on this computer.
    static std::optional<Locale> onDeviceLocale(
        const Locale& locale, const SpeechModelCatalog& catalog = SpeechModelCatalog());
    // Every locale a model serves.
    static std::vector<Locale> allOnDeviceLocales(
        const SpeechModelCatalog& catalog = SpeechModelCatalog());

    const DictationEnginePlan& plan() const override { return plan_; }
    // Loads the model. Throws localeUnsupported without a model for the locale,
    // engineFailed when it does not load, noMicrophone without an input. Never calls
    // `progress`.
    asio::awaitable<void> prepare(Progress progress) override;
    // Throws noMicrophone (also when not prepared), engineFailed when the microphone's
    // audio cannot be converted or the microphone does not start.
    asio::awaitable<Updates> start() override;
    asio::awaitable<std::string> finish() override;
    asio::awaitable<void> cancel() override;

private:
    void beginRequest();
    void received(RecognizerSignal signal);
    void carryOn();
    void close();
    // Lets decoding work already queued run out and frees the model.
    asio::awaitable<void> release();

    static asio::awaitable<void> readSignals(RecognizerSignal::Stream stream,
                                             std::weak_ptr<RecognizerDictationEngine> engine);
    static asio::awaitable<void> watchdog(
        std::shared_ptr<PocketSphinxRequest> task,
        std::optional<RecognizerSignal::Stream::Continuation> signal);

    const DictationEnginePlan plan_;
    const std::optional<SpeechModel> recognizer_;
    CaptureStrand audio_;
    const std::shared_ptr<RecognitionFeed> feed_ = std::make_shared<RecognitionFeed>();
    const std::shared_ptr<RecognizerWorker> worker_;
    std::shared_ptr<PocketSphinxRequest> task_;
    std::int64_t generation_ = 0;
    std::chrono::steady_clock::time_point startedAt_{};
    std::int64_t quickEnds_ = 0;
    bool finishing_ = false;
    bool closed_ = false;
    std::optional<AsyncStream<DictationUpdate>::Continuation> updates_;
    std::optional<RecognizerSignal::Stream::Continuation> signal_;
    std::shared_ptr<EngineTask> results_;
    TranscriptAccumulator transcript_;
};

}  // namespace halcyra

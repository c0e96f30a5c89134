#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/DictationEngine.h"
#include "core/dictation/DictationEnginePlan.h"
#include "core/dictation/Locale.h"
#include "core/dictation/SpeechDecoders.h"
#include "core/dictation/SpeechModelCatalog.h"
#include "core/platform/Pools.h"

namespace halcyra {

// The transcriber module of one analyzer plan: which transcriber (speech or dictation)
// for which language, where its model is installed, and the results of the analyzer
// it is attached to. Installing copies the system's PocketSphinx model into the data
// folder, so that a session keeps its model whatever happens to the system package.
// Also the home of file transcription.
//
// Thread affinity: the main thread (its coroutines run on one single-threaded
// executor); the model copy runs on the blocking pool.
class OnDeviceTranscriber {
public:
    enum class Module {
        speech,     // for the kind speechTranscriber
        dictation,  // for the kind dictationTranscriber
    };
    enum class Preset {
        progressiveTranscription,  // the speech transcriber's
        progressiveLongDictation,  // the dictation transcriber's
    };

    // Where models come from, where they are installed, and where loaded ones are
    // kept between sessions.
    struct Models {
        std::filesystem::path installed;         // the data folder's "speech-models"
        SpeechModelCatalog system;               // the system's PocketSphinx models
        std::shared_ptr<SpeechDecoders> loaded;  // null: SpeechDecoders::shared()
        // The data folder of this process and the system's model folder.
        static Models live();
        const std::shared_ptr<SpeechDecoders>& decoders() const {
            return loaded ? loaded : SpeechDecoders::shared();
        }
    };

    // One result of the module: its words and whether they are final; or, with
    // `error`, the failure that ended the results.
    struct Result {
        std::string text;
        bool isFinal = false;
        std::optional<std::string> error;
        bool operator==(const Result&) const = default;
    };
    using Results = AsyncStream<Result>;

    struct SupportedLocales {
        std::optional<Locale> speech;
        std::optional<Locale> dictation;
        bool operator==(const SupportedLocales&) const = default;
    };

    // The module for `plan`; none for a plan of the kind speechRecognizer.
    static std::optional<OnDeviceTranscriber> make(const DictationEnginePlan& plan,
                                                   Models models = Models::live(),
                                                   BlockingPool& pool = blockingPool());

    Module module() const { return module_; }
    Preset preset() const;
    const Locale& locale() const { return locale_; }
    const Models& models() const { return models_; }

    // The model installed in the data folder for this language, if any.
    std::optional<SpeechModel> installedModel() const;

    // Makes sure the model is installed: with it in place, returns without calling
    // `progress`; otherwise calls `progress` with none, then every 0.4 s with the share
    // copied so far, and returns once the copy is in place. The copy goes to a
    // temporary folder first and is renamed into place, so a half-copied model is
    // never found. Throws std::runtime_error with a sentence when the system has no
    // model for the language or the copy fails.
    asio::awaitable<void> installAssets(DictationEngine::Progress progress) const;

    // Calls `body` with the text and final flag of every result of the analyzer this
    // module is attached to, until the results end. Throws std::runtime_error when
    // the results ended with a failure. Returns at once when no analyzer is attached.
    asio::awaitable<void> forEachResult(std::function<void(std::string_view, bool)> body) const;

    // The languages the transcribers support that are equivalent to `locale`. Both
    // transcribers read the same models. Any thread.
    static SupportedLocales supportedLocales(
        const Locale& locale, const SpeechModelCatalog& catalog = SpeechModelCatalog());
    // The speech transcriber's languages, then the dictation transcriber's (the same
    // again); repeats are kept. Any thread.
    static std::vector<Locale> allSupportedLocales(
        const SpeechModelCatalog& catalog = SpeechModelCatalog());

    // Transcribes an audio file (any format GStreamer decodes) for an analyzer plan:
    // the whole file handed to the analyzer at once. Throws engineFailed for a plan of
    // the recognizer's kind, and std::runtime_error when the model cannot be
    // installed, the file cannot be read or the analysis fails.
    static asio::awaitable<std::string> transcribe(std::filesystem::path file,
                                                   DictationEnginePlan plan,
                                                   Models models = Models::live());
    // The same, fed the way live dictation feeds the microphone: buffers of 4096
    // frames, converted to the analyzer's format, then the same finishing step (at
    // most 60 s). Failures of the analysis only shorten the text.
    static asio::awaitable<std::string> transcribeAsLive(std::filesystem::path file,
                                                         DictationEnginePlan plan,
                                                         Models models = Models::live());

    // The results of the analyzer currently attached, shared by every copy of this
    // module. An analyzer attaches itself when it is made.
    struct Channel {
        std::optional<Results> reader;
    };
    const std::shared_ptr<Channel>& channel() const { return channel_; }

private:
    OnDeviceTranscriber(Module module, Locale locale, Models models, BlockingPool& pool)
        : module_(module), locale_(std::move(locale)), models_(std::move(models)), pool_(&pool) {}

    Module module_;
    Locale locale_;
    Models models_;
    BlockingPool* pool_;
    std::shared_ptr<Channel> channel_ = std::make_shared<Channel>();
};

}  // namespace halcyra

#include "core/dictation/RecognizerDictationEngine.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <stdexcept>
#include <utility>

#include "core/dictation/BufferConverter.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationLocale.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/MicrophoneTap.h"
#include "core/dictation/RecognitionRequest.h"

namespace halcyra {

// What the engine's requests share: one decoder (loading a model takes seconds, so
// every request of a session reuses it, and sessions share it through the decoders'
// lingering) and one converter from the microphone's format to the decoder's. Both
// are touched only on the decoders' decoding thread, one job at a time.
class RecognizerWorker {
public:
    explicit RecognizerWorker(std::shared_ptr<SpeechDecoders> d)
        : decoders(std::move(d)), decoding(decoders->executor()) {}

    const std::shared_ptr<SpeechDecoders> decoders;
    SpeechDecoders::Executor decoding;
    std::unique_ptr<PocketSphinxDecoder> decoder;
    std::shared_ptr<BufferConverter> converter;
    // The request whose utterance the decoder holds open; 0 for none.
    std::int64_t owner = 0;
};

// One recognition request: the audio of one utterance. The capture thread appends
// under the feed's lock, so these only queue work on the decoding thread, where the decoding
// happens in the order the audio came.
class PocketSphinxRequest final : public RecognitionRequest,
                                  public std::enable_shared_from_this<PocketSphinxRequest> {
public:
    PocketSphinxRequest(std::shared_ptr<RecognizerWorker> worker, RecognizerSignal::Handler handler,
                        std::int64_t generation)
        : worker_(std::move(worker)), handler_(std::move(handler)), generation_(generation) {}

    void append(std::shared_ptr<const PcmBuffer> buffer) override {
        if (audioEnded_) return;
        asio::post(worker_->decoding, [self = shared_from_this(), buffer = std::move(buffer)] {
            self->decode(buffer);
        });
    }

    void endAudio() override {
        if (audioEnded_.exchange(true)) return;
        asio::post(worker_->decoding, [self = shared_from_this()] { self->conclude(); });
    }

    // Drops the request's words; its handler hears nothing more.
    void cancel() {
        cancelled_ = true;
        audioEnded_ = true;
        asio::post(worker_->decoding, [self = shared_from_this()] {
            auto& worker = *self->worker_;
            if (worker.owner == self->generation_ && worker.decoder) worker.decoder->abandon();
            if (worker.owner == self->generation_) worker.owner = 0;
        });
    }

private:
    // Decoding thread only, like everything below.
    void decode(const std::shared_ptr<const PcmBuffer>& buffer) {
        auto& worker = *worker_;
        if (cancelled_ || over_ || !worker.decoder || !worker.converter) return;
        if (worker.owner != generation_) {
            // An utterance of a replaced request that never ended: its words are
            // no longer wanted.
            worker.decoder->abandon();
            worker.owner = generation_;
        }
        auto converted = worker.converter->convert(buffer);
        if (!converted) return;
        try {
            for (auto& result : worker.decoder->process(*converted)) {
                if (result.isFinal) {
                    over_ = true;
                    worker.owner = 0;
                }
                handler_(std::move(result), std::nullopt);
                if (over_) return;
            }
        } catch (const std::exception& error) {
            over_ = true;
            worker.decoder->abandon();
            worker.owner = 0;
            handler_(std::nullopt, std::string(error.what()));
        }
    }

    void conclude() {
        auto& worker = *worker_;
        if (cancelled_ || over_) return;
        over_ = true;
        std::optional<PocketSphinxDecoder::Hypothesis> final;
        if (worker.owner == generation_ && worker.decoder) final = worker.decoder->endUtterance();
        if (worker.owner == generation_) worker.owner = 0;
        // A request that heard nothing still ends with a (silent) final result, so
        // that whoever waits for its end is not left waiting.
        handler_(final ? std::move(*final) : PocketSphinxDecoder::Hypothesis{{}, true},
                 std::nullopt);
    }

    const std::shared_ptr<RecognizerWorker> worker_;
    const RecognizerSignal::Handler handler_;
    const std::int64_t generation_;
    std::atomic<bool> audioEnded_{false};
    std::atomic<bool> cancelled_{false};
    bool over_ = false;  // decoding thread only
};

RecognizerSignal::Handler RecognizerSignal::handler(Stream::Continuation signal,
                                                    std::int64_t generation) {
    return [signal = std::move(signal), generation](
               std::optional<PocketSphinxDecoder::Hypothesis> result,
               std::optional<std::string> error) {
        if (result) {
            const bool isFinal = result->isFinal;
            signal.yield({Text{std::move(result->text), isFinal, generation}});
            if (isFinal) signal.yield({Ended{std::nullopt, generation}});
        }
        if (error) signal.yield({Ended{std::move(error), generation}});
    };
}

RecognizerDictationEngine::RecognizerDictationEngine(DictationEnginePlan plan,
                                                     std::unique_ptr<AudioCapture> audio,
                                                     SpeechModelCatalog catalog,
                                                     std::shared_ptr<SpeechDecoders> decoders)
    : plan_(std::move(plan)),
      recognizer_(catalog.model(plan_.locale)),
      audio_(std::move(audio)),
      worker_(std::make_shared<RecognizerWorker>(std::move(decoders))) {}

RecognizerDictationEngine::~RecognizerDictationEngine() {
    // An engine dropped without finish or cancel still must not leave its requests
    // fed or its model held; the capture strand stops the microphone on its own.
    feed_->setRequest(nullptr);
    if (task_) task_->cancel();
    if (updates_) updates_->finish();
    if (signal_) signal_->finish();
    if (results_) results_->cancel();
    asio::post(worker_->decoding, [worker = worker_] {
        worker->decoders->giveBack(std::move(worker->decoder));
        worker->converter.reset();
    });
}

std::optional<Locale> RecognizerDictationEngine::onDeviceLocale(const Locale& locale,
                                                                const SpeechModelCatalog& catalog) {
    auto model = catalog.model(locale);
    if (!model) return std::nullopt;
    return std::move(model->locale);
}

std::vector<Locale> RecognizerDictationEngine::allOnDeviceLocales(
    const SpeechModelCatalog& catalog) {
    return catalog.locales();
}

asio::awaitable<void> RecognizerDictationEngine::prepare(Progress /*progress*/) {
    if (!recognizer_) {
        throw DictationFailure::localeUnsupported(
            DictationLocale::name(plan_.locale, Locale::current()));
    }
    auto load = runOn(worker_->decoding, [worker = worker_, model = *recognizer_] {
        if (!worker->decoder) worker->decoder = worker->decoders->take(model);
    });
    try {
        co_await std::move(load);
    } catch (const std::exception&) {
        throw DictationFailure::engineFailed("speech recognition isn't available right now.");
    }
    auto probe = audio_.inputFormat();
    const std::optional<AudioFormat> format = co_await std::move(probe);
    if (!format) throw DictationFailure::noMicrophone();
}

asio::awaitable<DictationEngine::Updates> RecognizerDictationEngine::start() {
    auto probe = audio_.inputFormat();
    const std::optional<AudioFormat> format = co_await std::move(probe);
    if (!recognizer_ || !format || closed_) throw DictationFailure::noMicrophone();
    // The decoder reads 16 kHz mono only; the microphone's audio is converted on the
    // decoding thread, where decoding happens anyway, so the capture thread only
    // appends.
    auto converter = BufferConverter::make(*format, PocketSphinxDecoder::format());
    if (!converter) {
        throw DictationFailure::engineFailed(
            "the microphone's audio format can't be converted for the recognizer.");
    }
    auto install = runOn(worker_->decoding, [worker = worker_, converter] {
        worker->converter = converter;
        return worker->decoder != nullptr;
    });
    const bool loaded = co_await std::move(install);
    // A cancel that came meanwhile has given the decoder back.
    if (!loaded || closed_) throw DictationFailure::noMicrophone();

    // Structured bindings are avoided in coroutines: GCC 12 miscompiles them there.
    auto updates = AsyncStream<DictationUpdate>::make(
        AsyncStream<DictationUpdate>::Buffering::bufferingNewest(unreadUpdates));
    auto signals = RecognizerSignal::Stream::make();
    updates_ = updates.second;
    signal_ = signals.second;

    const auto executor = co_await asio::this_coro::executor;
    results_ = EngineTask::spawn(executor, readSignals(std::move(signals.first), weak_from_this()));
    beginRequest();

    std::exception_ptr failed;
    try {
        auto starting = audio_.start(*format, MicrophoneTap::recognitionFeed(feed_, updates.second),
                                     MicrophoneTap::ended(updates.second));
        co_await std::move(starting);
    } catch (const std::exception&) {
        failed = std::current_exception();
    }
    if (failed) {
        if (task_) task_->cancel();
        if (signal_) signal_->finish();
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& error) {
            throw DictationFailure::engineFailed(std::string("the microphone couldn't start (") +
                                                 error.what() + ").");
        }
    }
    // A cancel while the microphone started has queued its stop after the start.
    co_return std::move(updates.first);
}

void RecognizerDictationEngine::beginRequest() {
    if (!signal_) return;
    ++generation_;
    startedAt_ = std::chrono::steady_clock::now();
    task_ = std::make_shared<PocketSphinxRequest>(
        worker_, RecognizerSignal::handler(*signal_, generation_), generation_);
    feed_->setRequest(task_);
}

asio::awaitable<void> RecognizerDictationEngine::readSignals(
    RecognizerSignal::Stream stream, std::weak_ptr<RecognizerDictationEngine> engine) {
    for (;;) {
        auto next = stream.next(asio::use_awaitable);
        std::optional<RecognizerSignal> signal = co_await std::move(next);
        if (!signal) break;
        if (auto self = engine.lock()) self->received(std::move(*signal));
    }
}

void RecognizerDictationEngine::received(RecognizerSignal signal) {
    if (auto* text = std::get_if<RecognizerSignal::Text>(&signal.value)) {
        if (text->generation != generation_) return;
        const std::string before = transcript_.text();
        transcript_.apply(text->text, text->isFinal);
        std::string now = transcript_.text();
        if (now != before && updates_) updates_->yield(DictationUpdate::transcript(std::move(now)));
        return;
    }
    auto& ended = std::get<RecognizerSignal::Ended>(signal.value);
    if (ended.generation != generation_) return;
    if (finishing_) {
        if (signal_) signal_->finish();
    } else if (!ended.reason) {
        carryOn();
    } else if (updates_) {
        updates_->yield(DictationUpdate::ended(DictationFailure::engineFailed(*ended.reason)));
    }
}

void RecognizerDictationEngine::carryOn() {
    const auto elapsed = std::chrono::steady_clock::now() - startedAt_;
    if (elapsed < quickEnd) {
        if (++quickEnds_ > quickEndsAllowed) {
            if (updates_) {
                updates_->yield(DictationUpdate::ended(
                    DictationFailure::engineFailed("speech recognition keeps stopping.")));
            }
            return;
        }
    } else {
        quickEnds_ = 0;
    }
    beginRequest();
}

asio::awaitable<void> RecognizerDictationEngine::watchdog(
    std::shared_ptr<PocketSphinxRequest> task,
    std::optional<RecognizerSignal::Stream::Continuation> signal) {
    co_await sleepFor(finalResultLimit);
    if (task) task->cancel();
    if (signal) signal->finish();
}

asio::awaitable<std::string> RecognizerDictationEngine::finish() {
    co_await sleepFor(lastWords);
    finishing_ = true;
    auto stopping = audio_.stop();
    co_await std::move(stopping);
    feed_->endAudio();
    const auto executor = co_await asio::this_coro::executor;
    auto guard = EngineTask::spawn(executor, watchdog(task_, signal_));
    if (results_) {
        auto results = results_;
        co_await results->wait();
    }
    guard->cancel();
    close();
    co_await release();
    co_return transcript_.text();
}

asio::awaitable<void> RecognizerDictationEngine::cancel() {
    finishing_ = true;
    closed_ = true;
    // The requests go first: nothing the microphone still delivers is decoded.
    if (task_) task_->cancel();
    if (signal_) signal_->finish();
    auto stopping = audio_.stop();
    co_await std::move(stopping);
    if (results_) {
        auto results = results_;
        co_await results->wait();
    }
    close();
    co_await release();
}

void RecognizerDictationEngine::close() {
    closed_ = true;
    feed_->setRequest(nullptr);
    if (updates_) {
        updates_->finish();
        updates_.reset();
    }
    signal_.reset();
    results_.reset();
    task_.reset();
}

asio::awaitable<void> RecognizerDictationEngine::release() {
    // Jobs run in order on the decoding thread, so this one runs after every buffer already
    // queued; the decoder is back with the decoders before finish or cancel returns.
    auto drain = runOn(worker_->decoding, [worker = worker_] {
        worker->decoders->giveBack(std::move(worker->decoder));
        worker->converter.reset();
        worker->owner = 0;
    });
    co_await std::move(drain);
}

}  // namespace halcyra

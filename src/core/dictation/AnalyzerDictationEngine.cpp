/*
 * Turns live microphone audio into a transcript by joining three asynchronous parts: the audio
 * capture, a speech analyzer and a reader of the recognizer's results. The microphone tap puts
 * converted buffers into an input stream that the analysis task consumes, while the results task
 * folds recognized text into the transcript and publishes changes on the update stream returned to
 * the caller. The engine has to be prepared before it is started, because starting without an
 * analyzer throws. Finishing waits a limited time for the analyzer to drain and returns the text,
 * whereas cancelling stops the analyzer at once. Both end by closing the engine, which cannot be
 * started again.
 */
#include "core/dictation/AnalyzerDictationEngine.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/dictation/BufferConverter.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationLocale.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/MicrophoneTap.h"

namespace halcyra {
namespace {

// Which side of settling came first: the analyzer draining its input, or the limit.
struct SettleRace {
    explicit SettleRace(const asio::any_io_executor& executor) : wake(executor) {}
    // The timer wakes both on expiry and on cancellation, so this flag, not the wake-up, tells
    // settle which side won.
    bool drained = false;
    asio::steady_timer wake;  // cancelled when the drain ends first
};

bool cancelled(asio::cancellation_state state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// Waits in the order the data flows: the analysis task has to end before the analyzer is
// finalized, and the results reader has to end before the transcript counts as complete. The
// shared pointers are held by value, so the objects stay alive even if the engine drops its own
// references meanwhile.
asio::awaitable<void> drainAnalyzer(std::shared_ptr<SpeechAnalyzer> analyzer,
                                    std::shared_ptr<EngineTask> analysis,
                                    std::shared_ptr<EngineTask> results,
                                    std::shared_ptr<SettleRace> race) {
    if (analysis) {
        auto analysed = analysis->wait();
        co_await std::move(analysed);
    }
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    bool finalized = true;
    try {
        auto finalize = analyzer->finalizeAndFinishThroughEndOfInput();
        co_await std::move(finalize);
    } catch (...) {
        // A catch handler may not contain co_await, so the failure is only noted here and the
        // analyzer is stopped after the handler.
        finalized = false;
    }
    if (!finalized) {
        auto stop = analyzer->cancelAndFinishNow();
        co_await std::move(stop);
    }
    if (results) {
        auto ended = results->wait();
        co_await std::move(ended);
    }
    // Settle may have cancelled this drain during the waits above; it then leaves the flag unset
    // and the timer alone.
    state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    // Set before the timer is cancelled, so that settle finds the flag true when it resumes.
    race->drained = true;
    race->wake.cancel();
}

// A task's wait that ends because the task was cancelled throws asio's
// operation_aborted; that is how a cancellation looks, not a failure.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error occurred.";
    }
}

}  // namespace

// Gives null when no transcriber can be made for the plan; the audio capture passed in is then
// destroyed with the argument. The engine has to be owned by a shared_ptr because start hands
// weak_from_this() to the results reader.
std::shared_ptr<AnalyzerDictationEngine> AnalyzerDictationEngine::make(
    const DictationEnginePlan& plan, std::unique_ptr<AudioCapture> audio,
    OnDeviceTranscriber::Models models) {
    auto transcriber = OnDeviceTranscriber::make(plan, std::move(models));
    if (!transcriber) return nullptr;
    return std::shared_ptr<AnalyzerDictationEngine>(
        new AnalyzerDictationEngine(plan, std::move(*transcriber), std::move(audio)));
}

AnalyzerDictationEngine::AnalyzerDictationEngine(DictationEnginePlan plan,
                                                 OnDeviceTranscriber transcriber,
                                                 std::unique_ptr<AudioCapture> audio)
    : plan_(std::move(plan)), transcriber_(std::move(transcriber)), audio_(std::move(audio)) {}

AnalyzerDictationEngine::~AnalyzerDictationEngine() {
    // An engine dropped without finish or cancel still must not leave its analysis
    // running; the capture strand stops the microphone on its own.
    if (inputs_) inputs_->finish();
    if (updates_) updates_->finish();
    if (analysis_) analysis_->cancel();
    if (results_) results_->cancel();
}

// Installs the model first, then probes the microphone, and creates the analyzer last, so a
// failure in either earlier step leaves the engine without one. An installation error is rethrown
// as a failure naming the locale in the user's current language.
asio::awaitable<void> AnalyzerDictationEngine::prepare(Progress progress) {
    std::exception_ptr failed;
    try {
        auto install = transcriber_.installAssets(std::move(progress));
        co_await std::move(install);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        throw DictationFailure::modelUnavailable(
            DictationLocale::name(plan_.locale, Locale::current()), describe(failed));
    }
    auto probe = audio_.inputFormat();
    const std::optional<AudioFormat> format = co_await std::move(probe);
    if (!format) throw DictationFailure::noMicrophone();
    // A cancel that came while the model was copied or the microphone probed has
    // closed the engine; it gets no analyzer.
    if (closed_) co_return;
    // This may hold no format; start then feeds the analyzer in the microphone's own format.
    analyzerFormat_ = SpeechAnalyzer::bestAvailableAudioFormat(transcriber_, format);
    analyzer_ = std::make_shared<SpeechAnalyzer>(transcriber_, analyzerOptions);
}

// Probes the microphone again instead of relying on the format seen by prepare, as the device may
// have changed in between. The coroutine uses the engine's members after each wait, so the caller
// has to keep the engine alive until it completes.
asio::awaitable<DictationEngine::Updates> AnalyzerDictationEngine::start() {
    auto probe = audio_.inputFormat();
    const std::optional<AudioFormat> format = co_await std::move(probe);
    if (!analyzer_ || !format || closed_) throw DictationFailure::noMicrophone();
    // Fixed for the whole session: after a device change the new microphone is converted to this
    // same format. With a feed of 16000 Hz, for example, a switch from a 48000 Hz to a 44100 Hz
    // device changes only the converter's source side.
    feedFormat_ = analyzerFormat_ ? *analyzerFormat_ : *format;
    auto converter = BufferConverter::make(*format, *feedFormat_);
    if (!converter) {
        throw DictationFailure::engineFailed(
            "the microphone's audio format can't be converted for the recognizer.");
    }

    // Structured bindings are avoided in coroutines: GCC 12 miscompiles them there.
    auto inputs = SpeechAnalyzer::Inputs::make();
    // A slow reader loses the oldest unread updates. For transcript updates that costs nothing
    // lasting, since each carries the whole text so far and not a difference.
    auto updates = AsyncStream<DictationUpdate>::make(
        AsyncStream<DictationUpdate>::Buffering::bufferingNewest(unreadUpdates));
    inputs_ = inputs.second;
    updates_ = updates.second;

    const auto executor = co_await asio::this_coro::executor;
    // The reader runs before the microphone opens, so it is in place for the first result. It gets
    // only a weak reference; a strong one would keep the engine alive and its destructor could
    // never cancel this task.
    results_ = EngineTask::spawn(executor, readResults(transcriber_, weak_from_this()));

    std::optional<std::string> failed;
    try {
        auto starting =
            audio_.start(*format, MicrophoneTap::analyzer(converter, inputs.second, updates.second),
                         MicrophoneTap::ended(updates.second));
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failed = error.what();
    }
    if (failed) {
        // The analysis has not been spawned yet, so undoing the start means ending the input and
        // cancelling the reader.
        if (inputs_) inputs_->finish();
        inputs_.reset();
        if (results_) results_->cancel();
        throw DictationFailure::engineFailed("the microphone couldn't start (" + *failed + ").");
    }
    // A cancel while the microphone started has queued its stop after the start and
    // closed the engine: no analysis for it.
    if (closed_) co_return std::move(updates.first);

    // The analysis becomes the sole owner of the input's reading end. Its copy of the update
    // continuation lets it report a failure without referring to the engine.
    analysis_ = EngineTask::spawn(
        executor, analyze(analyzer_, analyzerFormat_, std::move(inputs.first), updates.second));
    co_return std::move(updates.first);
}

asio::awaitable<void> AnalyzerDictationEngine::readResults(
    OnDeviceTranscriber transcriber, std::weak_ptr<AnalyzerDictationEngine> engine) {
    std::exception_ptr failed;
    try {
        auto each = transcriber.forEachResult([engine](std::string_view text, bool isFinal) {
            // Locked separately for each result, so the engine is held only while one result is
            // applied; results arriving after its destruction are dropped.
            if (auto self = engine.lock()) self->received(text, isFinal);
        });
        co_await std::move(each);
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed || isCancellation(failed)) co_return;
    auto self = engine.lock();
    if (self && self->updates_) {
        self->updates_->yield(
            DictationUpdate::ended(DictationFailure::engineFailed(describe(failed))));
    }
}

// Uses only its arguments and never the engine. A failure is published as an "ended" update, which
// does not itself close the update stream; close or the destructor does that.
asio::awaitable<void> AnalyzerDictationEngine::analyze(
    std::shared_ptr<SpeechAnalyzer> analyzer, std::optional<AudioFormat> format,
    SpeechAnalyzer::Inputs inputs, AsyncStream<DictationUpdate>::Continuation updates) {
    std::exception_ptr failed;
    try {
        auto prepare = analyzer->prepareToAnalyze(format);
        co_await std::move(prepare);
        auto run = analyzer->start(std::move(inputs));
        co_await std::move(run);
    } catch (...) {
        failed = std::current_exception();
    }
    // A cancelled analysis simply returns; only a real failure is reported.
    if (failed && !isCancellation(failed)) {
        updates.yield(DictationUpdate::ended(DictationFailure::engineFailed(describe(failed))));
    }
}

// Publishes only when the visible text changes: a result that leaves "hello" as "hello" yields
// nothing. The transcript is updated even when the update stream is gone, so finish can still
// return the text.
void AnalyzerDictationEngine::received(std::string_view text, bool isFinal) {
    const std::string before = transcript_.text();
    transcript_.apply(text, isFinal);
    std::string now = transcript_.text();
    if (now != before && updates_) updates_->yield(DictationUpdate::transcript(std::move(now)));
}

// Swaps the microphone under a running analysis. It stops the capture directly and not through
// stopMicrophone, which would also end the input and with it the recognition. Before start and
// after close it does nothing.
asio::awaitable<void> AnalyzerDictationEngine::audioConfigurationChanged() {
    if (!inputs_ || !updates_ || !feedFormat_) co_return;
    auto stopping = audio_.stop();
    co_await std::move(stopping);
    auto probe = audio_.inputFormat();
    const std::optional<AudioFormat> format = co_await std::move(probe);
    // Finished or cancelled meanwhile: nothing to reopen.
    if (!inputs_ || !updates_ || !feedFormat_) co_return;
    // A missing microphone and a format that cannot be converted end the same way, with the "no
    // microphone" failure.
    auto converter = format ? BufferConverter::make(*format, *feedFormat_) : nullptr;
    if (!converter) {
        updates_->yield(DictationUpdate::ended(DictationFailure::noMicrophone()));
        co_return;
    }
    std::optional<std::string> failed;
    try {
        auto starting =
            audio_.start(*format, MicrophoneTap::analyzer(converter, *inputs_, *updates_),
                         MicrophoneTap::ended(*updates_));
        co_await std::move(starting);
    } catch (const std::exception& error) {
        failed = error.what();
    }
    // Close may have run while the microphone was starting, leaving no stream to report to.
    if (!updates_) co_return;
    if (failed) {
        updates_->yield(DictationUpdate::ended(DictationFailure::engineFailed(
            "the microphone changed and couldn't reopen (" + *failed + ").")));
        co_return;
    }
    // The rate is cut to a whole number because std::to_string on a double would print 44100 as
    // "44100.000000"; the note reads "44100 Hz, 1 ch" for a mono device.
    updates_->yield(DictationUpdate::note(
        "microphone reopened after a device change (" +
        std::to_string(static_cast<long long>(std::trunc(format->sampleRate))) + " Hz, " +
        std::to_string(format->channelCount) + " ch)"));
}

// The capture stops before the input is ended, so buffers delivered until then still find an open
// stream. A second call finds no input and merely stops the capture again.
asio::awaitable<void> AnalyzerDictationEngine::stopMicrophone() {
    auto stopping = audio_.stop();
    co_await std::move(stopping);
    // The end of the input is what lets the analyzer finish.
    if (inputs_) inputs_->finish();
    inputs_.reset();
}

// Returns true when the analyzer drained within the limit and false when it had to be stopped. In
// both cases the drain task has ended before this returns.
asio::awaitable<bool> AnalyzerDictationEngine::settle(std::shared_ptr<SpeechAnalyzer> analyzer,
                                                      std::shared_ptr<EngineTask> analysis,
                                                      std::shared_ptr<EngineTask> results,
                                                      std::chrono::steady_clock::duration within) {
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<SettleRace>(executor);
    auto drain = EngineTask::spawn(executor, drainAnalyzer(analyzer, analysis, results, race));

    // A drain that is already complete has cancelled the timer before anyone waited on it; waiting
    // now would last the full limit for nothing.
    if (!race->drained) {
        race->wake.expires_after(within);
        // Redirecting the error keeps the drain's cancellation of the timer from being thrown as
        // operation_aborted.
        std::error_code ignored;
        auto wait = race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await std::move(wait);
    }
    if (race->drained) {
        auto ended = drain->wait();
        co_await std::move(ended);
        co_return true;
    }
    // The limit has passed: the analyzer is stopped first, then the reader and the drain are
    // cancelled, and the last wait makes sure the drain no longer uses the analyzer.
    auto stop = analyzer->cancelAndFinishNow();
    co_await std::move(stop);
    if (results) results->cancel();
    drain->cancel();
    auto ended = drain->wait();
    co_await std::move(ended);
    co_return false;
}

// The microphone stays open during the initial pause so that speech still under way is captured.
// Updates keep flowing while the analyzer settles, because the stream is closed only afterwards.
// Without an analyzer, the text gathered so far is returned directly.
asio::awaitable<std::string> AnalyzerDictationEngine::finish() {
    co_await sleepFor(lastWords);
    auto stopping = stopMicrophone();
    co_await std::move(stopping);
    if (analyzer_) {
        auto settling = settle(analyzer_, analysis_, results_, settleLimit);
        const bool settled = co_await std::move(settling);
        if (!settled && results_) results_->cancel();
    }
    close();
    co_return transcript_.text();
}

asio::awaitable<void> AnalyzerDictationEngine::cancel() {
    // Marked first: a prepare or start still waiting for the microphone stops at
    // its next step.
    closed_ = true;
    if (analysis_) analysis_->cancel();
    if (results_) results_->cancel();
    auto stopping = stopMicrophone();
    co_await std::move(stopping);
    if (analyzer_) {
        // The local copy keeps the analyzer alive across the wait, during which a concurrent
        // finish may close the engine and reset the member.
        auto analyzer = analyzer_;
        auto stop = analyzer->cancelAndFinishNow();
        co_await std::move(stop);
    }
    close();
}

// Has no waits and may run twice, since finish and cancel can overlap. The input is not touched
// because both callers have already ended it through stopMicrophone. The transcript is kept, as
// finish reads it after this call.
void AnalyzerDictationEngine::close() {
    closed_ = true;
    feedFormat_.reset();
    if (updates_) {
        updates_->finish();
        updates_.reset();
    }
    results_.reset();
    analysis_.reset();
    analyzer_.reset();
}

}  // namespace halcyra

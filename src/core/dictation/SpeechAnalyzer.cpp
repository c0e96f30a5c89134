/*
 * Turns a stream of audio buffers into recognized text, written to a result stream whose reading
 * end the constructor leaves in the module's channel. `start` reads one buffer at a time, has it
 * decoded on the decoding thread and waits for the words before reading the next. The decoder is
 * borrowed on first need, and finishing, cancelling or destruction gives it back. Once finished,
 * an analyzer reads no more input.
 */
#include "core/dictation/SpeechAnalyzer.h"

#include <asio/use_awaitable.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

#include "core/dictation/BufferConverter.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/PocketSphinxDecoder.h"

namespace halcyra {

// Queued jobs hold this by shared pointer, so it outlives an analyzer destroyed while they still
// wait.
struct SpeechAnalyzer::Core {
    explicit Core(std::shared_ptr<SpeechDecoders> d)
        : decoders(std::move(d)), decoding(decoders->executor()) {}

    const std::shared_ptr<SpeechDecoders> decoders;
    SpeechDecoders::Executor decoding;
    std::optional<SpeechModel> model;
    std::unique_ptr<PocketSphinxDecoder> decoder;
    // For input that does not come in the decoder's format; made for the first such
    // buffer, as one stream of audio needs one converter.
    std::shared_ptr<BufferConverter> converter;
    std::optional<AudioFormat> converterInput;
};

namespace {

using Hypotheses = std::vector<PocketSphinxDecoder::Hypothesis>;

Hypotheses decode(SpeechAnalyzer::Core& core, const SpeechAnalyzer::Input& input) {
    if (!core.decoder || !input) return {};
    auto buffer = input;
    if (!(buffer->format() == PocketSphinxDecoder::format())) {
        // A converter serves one input format, so a change from 48 kHz to 44.1 kHz, for example,
        // builds a new one.
        if (!core.converter || core.converterInput != buffer->format()) {
            core.converter = BufferConverter::make(buffer->format(), PocketSphinxDecoder::format());
            core.converterInput = buffer->format();
        }
        buffer = core.converter ? core.converter->convert(buffer) : nullptr;
        // Without a converter, or when it yields no buffer, this input adds no words and decoding
        // goes on with the next.
        if (!buffer) return {};
    }
    return core.decoder->process(*buffer);
}

}  // namespace

SpeechAnalyzer::SpeechAnalyzer(const OnDeviceTranscriber& module, Options options)
    : options_(options), core_(std::make_shared<Core>(module.models().decoders())) {
    core_->model = module.installedModel();
    auto results = OnDeviceTranscriber::Results::make();
    module.channel()->reader.emplace(std::move(results.first));
    results_.emplace(std::move(results.second));
}

SpeechAnalyzer::~SpeechAnalyzer() {
    if (results_) results_->finish();
    // The decoder goes back on the decoding thread, after whatever decoding is still
    // queued there.
    asio::post(core_->decoding,
               [core = core_] { core->decoders->giveBack(std::move(core->decoder)); });
}

std::optional<AudioFormat> SpeechAnalyzer::bestAvailableAudioFormat(
    const OnDeviceTranscriber& /*module*/, const std::optional<AudioFormat>& /*considering*/) {
    return PocketSphinxDecoder::format();
}

asio::awaitable<void> SpeechAnalyzer::prepareToAnalyze(std::optional<AudioFormat> /*format*/) {
    // After finishing, nothing is loaded again, so a later `start` passes through here and leaves
    // its loop at once.
    if (finished_) co_return;
    if (!core_->model) throw std::runtime_error("the speech model isn't installed.");
    auto load = runOn(core_->decoding, [core = core_] {
        // Checked on the decoding thread, so preparing twice keeps the decoder already taken.
        if (!core->decoder) core->decoder = core->decoders->take(*core->model);
    });
    co_await std::move(load);
}

asio::awaitable<void> SpeechAnalyzer::start(Inputs inputs) {
    if (!core_->decoder) {
        auto prepare = prepareToAnalyze(std::nullopt);
        co_await std::move(prepare);
    }
    while (!cancelled_ && !finished_) {
        auto next = inputs.next(asio::use_awaitable);
        std::optional<Input> input = co_await std::move(next);
        // A null buffer ends the input just as the end of the stream does.
        if (!input || !*input) break;
        const auto& format = (*input)->format();
        // Counted before the buffer is moved into the job, since `format` refers into it. 32000
        // frames at 16000 Hz add 2 seconds.
        secondsRead_ += (*input)->frameLength() / format.sampleRate;
        auto work = runOn(core_->decoding, [core = core_, buffer = std::move(*input)] {
            return decode(*core, buffer);
        });
        Hypotheses heard = co_await std::move(work);
        for (auto& hypothesis : heard) {
            if (results_) results_->yield({std::move(hypothesis.text), hypothesis.isFinal, {}});
        }
    }
}

asio::awaitable<std::optional<double>> SpeechAnalyzer::analyzeSequence(Inputs inputs) {
    auto run = start(std::move(inputs));
    co_await std::move(run);
    // The total runs over all input this analyzer has read: sequences of 2 and then 3 seconds
    // return 2 and then 5.
    if (secondsRead_ <= 0) co_return std::nullopt;
    co_return secondsRead_;
}

asio::awaitable<void> SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() {
    if (finished_) co_return;
    // Set before the first wait, so a second call returns at once and `start` stops reading.
    finished_ = true;
    auto last = runOn(core_->decoding, [core = core_] {
        std::optional<PocketSphinxDecoder::Hypothesis> final;
        if (core->decoder) final = core->decoder->endUtterance();
        return final;
    });
    std::optional<PocketSphinxDecoder::Hypothesis> final = co_await std::move(last);
    // The closing words are marked final whatever the decoder's own flag says, and must go out
    // before the stream is finished.
    if (final && results_) results_->yield({std::move(final->text), true, {}});
    if (results_) results_->finish();
    auto done = release();
    co_await std::move(done);
}

asio::awaitable<void> SpeechAnalyzer::finalizeAndFinish(double /*seconds*/) {
    // Input is decoded in order as it is read, so all of it up to any time already
    // read has been decoded by the time this runs.
    auto finalize = finalizeAndFinishThroughEndOfInput();
    co_await std::move(finalize);
}

asio::awaitable<void> SpeechAnalyzer::cancelAndFinishNow() {
    cancelled_ = true;
    if (finished_) co_return;
    finished_ = true;
    // Unlike finalizing, this closes the results without asking the decoder for its last words.
    if (results_) results_->finish();
    auto done = release();
    co_await std::move(done);
}

asio::awaitable<void> SpeechAnalyzer::release() {
    // Queued behind any decoding already posted, so the decoder isn't taken away from a job that
    // still needs it.
    auto free = runOn(core_->decoding, [core = core_] {
        core->decoders->giveBack(std::move(core->decoder));
        core->converter.reset();
    });
    co_await std::move(free);
}

}  // namespace halcyra

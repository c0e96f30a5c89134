#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/AudioFormat.h"
#include "core/dictation/OnDeviceTranscriber.h"
#include "core/dictation/PcmBuffer.h"

namespace halcyra {

// Runs one transcriber module over a stream of audio: PocketSphinx decoding the
// module's installed model, its results going to the module. Made once per dictation
// session (or file), fed one input stream, then finished: by finalizing (the last
// words become final) or by cancelling (they are dropped). Either way the module's
// results end and the decoder goes back to the module's SpeechDecoders, where it
// lingers for the next session.
//
// Thread affinity: the main thread (its coroutines run on one single-threaded
// executor); loading, decoding and freeing the decoder run on the decoders'
// decoding thread.
class SpeechAnalyzer {
public:
    // Passed on as given; PocketSphinx has no use for the priority. Retention is
    // SpeechDecoders' lingering, which every analyzer has.
    struct Options {
        enum class Priority { userInitiated };
        enum class Retention { lingering };
        Priority priority = Priority::userInitiated;
        Retention retention = Retention::lingering;
    };

    using Input = std::shared_ptr<const PcmBuffer>;
    using Inputs = AsyncStream<Input>;

    // Attaches itself to `module`: the module's results are this analyzer's from now.
    SpeechAnalyzer(const OnDeviceTranscriber& module, Options options);
    ~SpeechAnalyzer();
    SpeechAnalyzer(const SpeechAnalyzer&) = delete;
    SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

    // The format the analyzer reads best: what the decoder reads (16 kHz, 16-bit,
    // mono). Input in any other format is converted on the way.
    static std::optional<AudioFormat> bestAvailableAudioFormat(
        const OnDeviceTranscriber& module, const std::optional<AudioFormat>& considering);

    // Takes a decoder with the model loaded (the lingering one, or a new load), once.
    // Throws std::runtime_error when it cannot be loaded.
    asio::awaitable<void> prepareToAnalyze(std::optional<AudioFormat> format);

    // Analyzes `inputs` until they end, the awaiting coroutine is cancelled or the
    // analyzer is cancelled. Prepares first when that was not done. Throws
    // std::runtime_error when decoding fails.
    asio::awaitable<void> start(Inputs inputs);

    // start(), answering the time in seconds just after the last sample read; none
    // when nothing was read.
    asio::awaitable<std::optional<double>> analyzeSequence(Inputs inputs);

    // Makes the words heard so far final and ends the module's results. Call after the
    // input ended (or start() returned). Nothing once finished.
    asio::awaitable<void> finalizeAndFinishThroughEndOfInput();
    // The same, for input read up to `seconds`: all input read is decoded by then.
    asio::awaitable<void> finalizeAndFinish(double seconds);
    // Drops what is not final yet, stops reading and ends the results. Nothing once
    // finished.
    asio::awaitable<void> cancelAndFinishNow();

    bool isFinished() const { return finished_; }

    // Decoding state, touched on the decoding thread only.
    struct Core;

private:
    asio::awaitable<void> release();

    const Options options_;
    const std::shared_ptr<Core> core_;
    std::optional<OnDeviceTranscriber::Results::Continuation> results_;
    double secondsRead_ = 0;
    bool cancelled_ = false;
    bool finished_ = false;
};

}  // namespace halcyra

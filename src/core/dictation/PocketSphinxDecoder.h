#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/dictation/AudioFormat.h"
#include "core/dictation/PcmBuffer.h"
#include "core/dictation/SpeechModelCatalog.h"

using ps_decoder_t = struct ps_decoder_s;

namespace halcyra {

// One PocketSphinx decoder with one model loaded: turns 16 kHz 16-bit mono audio into
// words. It cuts the audio into utterances where its voice detector hears speech end,
// so that a long dictation is decoded in short, final pieces.
//
// Thread affinity: the decoding thread that loaded it (SpeechDecoders' own), for every
// call and for freeing it, so that its memory stays in that thread's malloc arena.
// Never the main thread or a capture thread: decoding is CPU work.
class PocketSphinxDecoder {
public:
    // The one format the decoder reads.
    static AudioFormat format() { return AudioFormat::int16(16000, 1); }

    // What the decoder heard in the current utterance: a partial result while it
    // lasts, a final one when it ends.
    struct Hypothesis {
        std::string text;
        bool isFinal = false;
        bool operator==(const Hypothesis&) const = default;
    };

    // Loads `model`, which takes a second or two. Throws std::runtime_error with a
    // sentence when PocketSphinx cannot load it.
    explicit PocketSphinxDecoder(const SpeechModel& model);
    ~PocketSphinxDecoder();
    PocketSphinxDecoder(const PocketSphinxDecoder&) = delete;
    PocketSphinxDecoder& operator=(const PocketSphinxDecoder&) = delete;

    // Decodes `buffer` (ignored unless in format()) and answers what it changed: the
    // new partial result when the words differ from the last one, and a final result
    // when the speaker paused and so ended the utterance. Throws std::runtime_error
    // when PocketSphinx fails.
    std::vector<Hypothesis> process(const PcmBuffer& buffer);

    // Ends the open utterance and answers its final result; none when no utterance
    // was open (nothing was decoded since the last end).
    std::optional<Hypothesis> endUtterance();

    // Drops the open utterance without a result.
    void abandon();

    // The model it was loaded with.
    const SpeechModel& model() const { return model_; }

    // How many decoders exist in this process: each holds a model in memory, so a
    // finished engine must leave none behind.
    static int liveCount();

    // How many calls reached a decoder of this process (loading and freeing included)
    // from anywhere but the decoding thread that loaded it.
    static int strayCalls();

private:
    std::string hypothesis();
    // Counts the call when it comes from the wrong thread.
    void noteThread() const;

    const SpeechModel model_;
    const std::thread::id home_;
    ps_decoder_t* decoder_ = nullptr;
    bool open_ = false;      // an utterance has begun
    bool speaking_ = false;  // the detector heard speech in it
    std::string partial_;    // the last partial result reported
};

}  // namespace halcyra

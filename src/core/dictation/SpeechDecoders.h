#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "core/dictation/DecodingThread.h"
#include "core/dictation/PocketSphinxDecoder.h"
#include "core/dictation/SpeechModelCatalog.h"

namespace halcyra {

// The PocketSphinx decoders of the process and the one thread every decoder call runs
// on. Loading a model takes a second or two and tens of MiB, so a decoder that a
// session gives back lingers (a minute by default) for the next session to take up;
// after that it is freed and its memory handed back to the system, so that an idle
// shell holds no model.
//
// Loading, decoding and freeing all happen on the decoding thread (`executor()`), one
// job at a time, in order: a decoder's memory then lives in that thread's malloc
// arena alone, so what one session frees is what the next one reuses.
//
// Shared by whoever decodes with it (std::shared_ptr), so that it outlives their
// last queued job.
//
// Thread affinity: take and giveBack on the decoding thread only; the rest on any
// thread. The shared instance is never destroyed; another one may be destroyed on any
// thread, its own included: what it still holds is freed on the decoding thread, which
// then ends (joined, unless the destructor runs on it).
class SpeechDecoders {
public:
    using Executor = DecodingThread::Executor;

    static constexpr std::chrono::seconds defaultLinger{60};

    // `linger` 0 or less: a decoder given back is freed at once.
    explicit SpeechDecoders(std::chrono::steady_clock::duration linger = defaultLinger);
    ~SpeechDecoders();
    SpeechDecoders(const SpeechDecoders&) = delete;
    SpeechDecoders& operator=(const SpeechDecoders&) = delete;

    // The process's decoders, with the default linger.
    static const std::shared_ptr<SpeechDecoders>& shared();

    // Runs work on the decoding thread.
    Executor executor() const { return thread_.executor(); }
    // True on the decoding thread.
    bool isDecodingThread() const { return thread_.isCurrent(); }

    // A decoder with `model` loaded: the lingering one when it has that model,
    // otherwise a new one (a lingering decoder of another model is freed first).
    // Throws what PocketSphinxDecoder throws when the model does not load.
    std::unique_ptr<PocketSphinxDecoder> take(const SpeechModel& model);

    // Takes `decoder` back (its open utterance dropped) to linger; a decoder already
    // lingering is freed, as only one is kept. Nothing for null.
    void giveBack(std::unique_ptr<PocketSphinxDecoder> decoder);

    // How many models were loaded so far.
    int loads() const;
    // How many decoders were taken and not given back yet.
    int lent() const;
    // Whether a decoder lingers now.
    bool lingering() const;

    // Decoder state, touched on the decoding thread only.
    struct Core;

private:
    std::shared_ptr<Core> core_;
    // Last, so that it ends first: the destructor's freeing job still finds the core.
    DecodingThread thread_;
};

}  // namespace halcyra

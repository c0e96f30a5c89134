#include "core/dictation/SpeechDecoders.h"

#include <malloc.h>

#include <cassert>
#include <cstdint>
#include <utility>

namespace halcyra {

struct SpeechDecoders::Core {
    explicit Core(std::chrono::steady_clock::duration l) : linger(l) {}

    const std::chrono::steady_clock::duration linger;
    std::unique_ptr<PocketSphinxDecoder> idle;
    // Counts give-backs and takes, so that the expiry of an earlier linger frees
    // nothing.
    std::uint64_t generation = 0;
    std::atomic<int> loads{0};
    std::atomic<int> lent{0};
    std::atomic<bool> lingering{false};
};

namespace {

// Freeing a model leaves its many small blocks in glibc's free lists unless it is
// asked to hand them back.
void freeDecoder(std::unique_ptr<PocketSphinxDecoder>& decoder) {
    if (!decoder) return;
    decoder.reset();
    malloc_trim(0);
}

// Ends the lingering: the decoder is taken (`into`) or freed.
void endLingering(SpeechDecoders::Core& core, std::unique_ptr<PocketSphinxDecoder>* into) {
    ++core.generation;
    if (into != nullptr) {
        *into = std::move(core.idle);
    } else {
        freeDecoder(core.idle);
    }
    core.lingering = false;
}

}  // namespace

SpeechDecoders::SpeechDecoders(std::chrono::steady_clock::duration linger)
    : core_(std::make_shared<Core>(linger)) {}

SpeechDecoders::~SpeechDecoders() {
    // Runs before the thread ends (the thread is destroyed after this body), after
    // every job already queued.
    thread_.post([core = core_] { endLingering(*core, nullptr); });
}

const std::shared_ptr<SpeechDecoders>& SpeechDecoders::shared() {
    // Never destroyed: decoding may still be under way while the process exits.
    static auto* decoders = new std::shared_ptr<SpeechDecoders>(std::make_shared<SpeechDecoders>());
    return *decoders;
}

int SpeechDecoders::loads() const {
    return core_->loads.load();
}

int SpeechDecoders::lent() const {
    return core_->lent.load();
}

bool SpeechDecoders::lingering() const {
    return core_->lingering.load();
}

std::unique_ptr<PocketSphinxDecoder> SpeechDecoders::take(const SpeechModel& model) {
    assert(isDecodingThread() && "decoders are taken on the decoding thread");
    Core& core = *core_;
    std::unique_ptr<PocketSphinxDecoder> decoder;
    if (core.idle && core.idle->model() == model) {
        endLingering(core, &decoder);
    } else {
        // Another language's model would only stand in the way of this one.
        endLingering(core, nullptr);
        decoder = std::make_unique<PocketSphinxDecoder>(model);
        ++core.loads;
    }
    ++core.lent;
    return decoder;
}

void SpeechDecoders::giveBack(std::unique_ptr<PocketSphinxDecoder> decoder) {
    assert(isDecodingThread() && "decoders are given back on the decoding thread");
    if (!decoder) return;
    Core& core = *core_;
    --core.lent;
    decoder->abandon();
    endLingering(core, nullptr);
    if (core.linger <= std::chrono::steady_clock::duration::zero()) {
        freeDecoder(decoder);
        return;
    }
    core.idle = std::move(decoder);
    core.lingering = true;
    thread_.postAfter(core.linger, [core = core_, generation = core.generation] {
        if (generation == core->generation) endLingering(*core, nullptr);
    });
}

}  // namespace halcyra

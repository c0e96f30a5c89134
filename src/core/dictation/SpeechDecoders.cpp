#include "core/dictation/SpeechDecoders.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <system_error>
#include <utility>

namespace halcyra {

struct SpeechDecoders::Core {
    Core(const Executor& executor, std::chrono::steady_clock::duration l)
        : linger(l), expiry(executor) {}

    const std::chrono::steady_clock::duration linger;
    std::unique_ptr<PocketSphinxDecoder> idle;
    asio::steady_timer expiry;
    // Counts give-backs, so that the expiry of an earlier one frees nothing.
    std::uint64_t generation = 0;
    std::atomic<int> loads{0};
    std::atomic<int> lent{0};
    std::atomic<bool> lingering{false};
};

namespace {

// A model's memory is many small blocks spread over the arenas of every thread that
// decoded; freeing it leaves them in glibc's free lists unless it is asked to hand
// them back.
void freeDecoder(std::unique_ptr<PocketSphinxDecoder>& decoder) {
    if (!decoder) return;
    decoder.reset();
    malloc_trim(0);
}

// Ends the lingering: the decoder is taken (`into`) or freed.
void endLingering(SpeechDecoders::Core& core, std::unique_ptr<PocketSphinxDecoder>* into) {
    ++core.generation;
    core.expiry.cancel();
    if (into != nullptr) {
        *into = std::move(core.idle);
    } else {
        freeDecoder(core.idle);
    }
    core.lingering = false;
}

}  // namespace

SpeechDecoders::SpeechDecoders(std::chrono::steady_clock::duration linger, BlockingPool& pool)
    : executor_(asio::make_strand(pool.executor())),
      core_(std::make_shared<Core>(executor_, linger)) {}

SpeechDecoders::~SpeechDecoders() {
    asio::post(executor_, [core = core_] { endLingering(*core, nullptr); });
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
    core.expiry.expires_after(core.linger);
    core.expiry.async_wait(
        [core = core_, generation = core.generation](const std::error_code& error) {
            if (error || generation != core->generation) return;
            endLingering(*core, nullptr);
        });
}

}  // namespace halcyra

#include "core/dictation/PocketSphinxDecoder.h"

#include "core/dictation/DecodingThread.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <glib.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace halcyra {
namespace {

std::atomic<int> liveDecoders{0};
std::atomic<int> strayDecoderCalls{0};

// PocketSphinx writes pages of set-up chatter to stderr by default. Its warnings and
// errors go to GLib's debug log instead, where they can be switched on
// (G_MESSAGES_DEBUG=halcyra-dictation) without cluttering the shell's output.
void onPocketSphinxLog(void* /*data*/, err_lvl_t level, const char* format, ...) noexcept {
    if (level < ERR_WARN || format == nullptr) return;
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    g_log("halcyra-dictation", G_LOG_LEVEL_DEBUG, "pocketsphinx: %s", line);
}

void quietenPocketSphinx() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The configuration dump at set-up writes to the log stream directly rather
        // than through the callback; without a stream it is skipped.
        err_set_logfp(nullptr);
        err_set_callback(onPocketSphinxLog, nullptr);
    });
}

}  // namespace

PocketSphinxDecoder::PocketSphinxDecoder(const SpeechModel& model)
    : model_(model), home_(std::this_thread::get_id()) {
    noteThread();
    quietenPocketSphinx();
    const std::string hmm = model.acousticModel.string();
    const std::string lm = model.languageModel.string();
    const std::string dict = model.dictionary.string();
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                   "-dict", dict.c_str(), nullptr);
    if (config == nullptr) {
        throw std::runtime_error("the speech model in " + model.folder.string() + " can't be read");
    }
    decoder_ = ps_init(config);
    // The decoder keeps its own reference to the configuration.
    cmd_ln_free_r(config);
    if (decoder_ == nullptr) {
        throw std::runtime_error("the speech model in " + model.folder.string() +
                                 " can't be loaded");
    }
    ++liveDecoders;
}

PocketSphinxDecoder::~PocketSphinxDecoder() {
    if (decoder_ == nullptr) return;
    noteThread();
    abandon();
    ps_free(decoder_);
    --liveDecoders;
}

int PocketSphinxDecoder::liveCount() {
    return liveDecoders.load();
}

int PocketSphinxDecoder::strayCalls() {
    return strayDecoderCalls.load();
}

void PocketSphinxDecoder::noteThread() const {
    if (!DecodingThread::runsHere() || std::this_thread::get_id() != home_) ++strayDecoderCalls;
}

std::string PocketSphinxDecoder::hypothesis() {
    int32 score = 0;
    const char* text = ps_get_hyp(decoder_, &score);
    return text != nullptr ? std::string(text) : std::string();
}

std::vector<PocketSphinxDecoder::Hypothesis> PocketSphinxDecoder::process(const PcmBuffer& buffer) {
    noteThread();
    std::vector<Hypothesis> results;
    if (!(buffer.format() == format())) return results;
    const auto samples = buffer.int16Channel(0);
    if (samples.empty()) return results;

    if (!open_) {
        if (ps_start_utt(decoder_) < 0) throw std::runtime_error("speech decoding couldn't begin");
        open_ = true;
        speaking_ = false;
        partial_.clear();
    }
    if (ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE) < 0) {
        throw std::runtime_error("speech decoding failed");
    }
    const bool inSpeech = ps_get_in_speech(decoder_) != 0;
    if (inSpeech) speaking_ = true;

    // A pause after speech ends the utterance: its words are final, and the next
    // buffer begins a fresh one, which keeps each search short.
    if (speaking_ && !inSpeech) {
        if (auto final = endUtterance()) results.push_back(std::move(*final));
        return results;
    }
    std::string words = hypothesis();
    if (words != partial_) {
        partial_ = words;
        results.push_back({std::move(words), false});
    }
    return results;
}

std::optional<PocketSphinxDecoder::Hypothesis> PocketSphinxDecoder::endUtterance() {
    noteThread();
    if (!open_) return std::nullopt;
    open_ = false;
    speaking_ = false;
    partial_.clear();
    if (ps_end_utt(decoder_) < 0) return Hypothesis{{}, true};
    return Hypothesis{hypothesis(), true};
}

void PocketSphinxDecoder::abandon() {
    noteThread();
    if (!open_) return;
    open_ = false;
    speaking_ = false;
    partial_.clear();
    ps_end_utt(decoder_);
}

}  // namespace halcyra

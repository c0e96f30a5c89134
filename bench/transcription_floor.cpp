// The least a program can do to transcribe recordings with PocketSphinx: one decoder,
// loaded once on the main thread, decoding each file in turn in 4096-frame pieces.
// transcription_memory_bench measures the shell's transcriptions against it; it links
// PocketSphinx only, never the shell's own code.
//
//   transcription_floor ACOUSTIC-MODEL LANGUAGE-MODEL DICTIONARY COUNT FILE...
//
// Transcribes COUNT files, taking the FILEs in turn (16 kHz 16-bit mono WAV), then
// prints "peak KiB final KiB" (VmHWM and VmRSS) with the decoder still loaded, frees
// it, and prints "freed KiB" (VmRSS).
#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

std::uint32_t little32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The samples of a RIFF/WAVE file's data chunk; empty when there is none.
std::vector<std::int16_t> samplesOf(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return {};
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = little32(&bytes[at + 4]);
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            const std::size_t end = std::min(bytes.size(), at + 8 + size);
            std::vector<std::int16_t> samples((end - at - 8) / 2);
            std::memcpy(samples.data(), &bytes[at + 8], samples.size() * 2);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s HMM LM DICT COUNT FILE...\n", argv[0]);
        return 2;
    }
    err_set_logfp(nullptr);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", argv[1], "-lm", argv[2],
                                   "-dict", argv[3], nullptr);
    ps_decoder_t* decoder = config != nullptr ? ps_init(config) : nullptr;
    if (decoder == nullptr) {
        std::fprintf(stderr, "the model does not load\n");
        return 1;
    }
    const int count = std::atoi(argv[4]);
    const int files = argc - 5;
    for (int i = 0; i < count; ++i) {
        const std::vector<std::int16_t> samples = samplesOf(argv[5 + i % files]);
        ps_start_utt(decoder);
        for (std::size_t at = 0; at < samples.size(); at += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, samples.size() - at);
            ps_process_raw(decoder, samples.data() + at, n, FALSE, FALSE);
        }
        ps_end_utt(decoder);
        int32 score = 0;
        const char* words = ps_get_hyp(decoder, &score);
        if (words == nullptr) std::fprintf(stderr, "no words in %s\n", argv[5 + i % files]);
    }
    std::printf("peak %ld final %ld\n", halcyra::bench::statusKiB("self", "VmHWM"),
                halcyra::bench::statusKiB("self", "VmRSS"));
    ps_free(decoder);
    cmd_ln_free_r(config);
    std::printf("freed %ld\n", halcyra::bench::statusKiB("self", "VmRSS"));
    return 0;
}

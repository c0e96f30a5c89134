#include "core/dictation/BufferConverter.h"

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/dictation/GstAudioSupport.h"

namespace halcyra {
namespace {

GstAudioConverter* newConverter(const AudioFormat& from, const AudioFormat& to) {
    // Planar on both sides: that is how PcmBuffer keeps its channels, so no copy
    // is needed to hand them over.
    auto in = gst::audioInfo(from, GST_AUDIO_LAYOUT_NON_INTERLEAVED);
    auto out = gst::audioInfo(to, GST_AUDIO_LAYOUT_NON_INTERLEAVED);
    if (!in || !out) {
        return nullptr;
    }
    // No options: the resampler then starts from silence instead of priming with
    // frames of its own, so nothing is added in front of the first word.
    return gst_audio_converter_new(GST_AUDIO_CONVERTER_FLAG_NONE, &*in, &*out, nullptr);
}

// The planes of `buffer` as GStreamer's converter takes them: one pointer per
// channel, each at the start of that channel's frames.
template <typename Buffer>
std::vector<gpointer> planesOf(Buffer& buffer) {
    const auto channels = buffer.format().channelCount;
    std::vector<gpointer> planes(channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        if (buffer.format().sample == AudioFormat::Sample::float32) {
            planes[c] = const_cast<float*>(buffer.floatChannel(c).data());
        } else {
            planes[c] = const_cast<std::int16_t*>(buffer.int16Channel(c).data());
        }
    }
    return planes;
}

// GStreamer's 16-bit packer (ORC code) switches the calling thread to flush
// denormals to zero and leaves it so. A converter runs on its caller's thread (the
// capture thread, or the main thread for a file), whose other arithmetic must not
// change behind its back.
class FloatEnvironmentKept {
public:
    FloatEnvironmentKept() { std::fegetenv(&saved_); }
    ~FloatEnvironmentKept() { std::fesetenv(&saved_); }
    FloatEnvironmentKept(const FloatEnvironmentKept&) = delete;
    FloatEnvironmentKept& operator=(const FloatEnvironmentKept&) = delete;

private:
    std::fenv_t saved_;
};

// Runs `converter` over all of `in`, writing `frames` frames into `out`.
bool run(GstAudioConverter* converter, const PcmBuffer& in, PcmBuffer& out, std::size_t frames) {
    const FloatEnvironmentKept kept;
    auto inPlanes = planesOf(in);
    auto outPlanes = planesOf(out);
    return gst_audio_converter_samples(converter, GST_AUDIO_CONVERTER_FLAG_NONE, inPlanes.data(),
                                       in.frameLength(), outPlanes.data(), frames) != FALSE;
}

}  // namespace

struct BufferConverter::Stages {
    Stages() = default;
    ~Stages() {
        for (GstAudioConverter* converter : {resample, quantize}) {
            if (converter != nullptr) {
                gst_audio_converter_free(converter);
            }
        }
    }
    Stages(const Stages&) = delete;
    Stages& operator=(const Stages&) = delete;

    // Rate, channels and (unless `quantize` runs) sample type.
    GstAudioConverter* resample = nullptr;
    // Float to 16-bit at the output's rate, after `resample`; only when the output
    // is 16-bit and the input differs from it in more than the sample type.
    GstAudioConverter* quantize = nullptr;
};

std::shared_ptr<BufferConverter> BufferConverter::make(const AudioFormat& from,
                                                       const AudioFormat& to) {
    if (!from.isUsable() || !to.isUsable()) {
        return nullptr;
    }
    if (from == to) {
        return std::shared_ptr<BufferConverter>(new BufferConverter(from, to, nullptr));
    }
    if (!gst::initialised()) {
        return nullptr;
    }
    // GStreamer 1.22's converter crashes when it quantizes float to 16-bit in a call
    // that yields no frame, which a resampler does for its first short buffers. So
    // a 16-bit output is resampled in float first and quantized only when frames
    // come out; quantizing alone never changes the frame count.
    const AudioFormat between = AudioFormat::float32(to.sampleRate, to.channelCount);
    const bool twoStages = to.sample == AudioFormat::Sample::int16 && from != between;
    auto stages = std::make_unique<Stages>();
    stages->resample = newConverter(from, twoStages ? between : to);
    if (stages->resample == nullptr) {
        return nullptr;
    }
    if (twoStages) {
        stages->quantize = newConverter(between, to);
        if (stages->quantize == nullptr) {
            return nullptr;
        }
    }
    return std::shared_ptr<BufferConverter>(new BufferConverter(from, to, std::move(stages)));
}

BufferConverter::BufferConverter(const AudioFormat& input, const AudioFormat& output,
                                 std::unique_ptr<Stages> stages)
    : input_(input), output_(output), stages_(std::move(stages)) {}

BufferConverter::~BufferConverter() = default;

std::optional<std::uint32_t> BufferConverter::outputCapacity(double outputRate, double inputRate,
                                                             std::uint32_t frameLength) {
    const double frames = std::ceil(outputRate / inputRate * frameLength) + 32;
    if (!(frames >= 0) || frames > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(frames);
}

std::shared_ptr<const PcmBuffer> BufferConverter::convert(std::shared_ptr<const PcmBuffer> buffer) {
    if (stages_ == nullptr) {
        return buffer;
    }
    if (buffer == nullptr || buffer->format() != input_ || buffer->frameLength() == 0) {
        return nullptr;
    }
    const auto capacity =
        outputCapacity(output_.sampleRate, buffer->format().sampleRate, buffer->frameLength());
    if (!capacity) {
        return nullptr;
    }
    auto converted = PcmBuffer::make(output_, *capacity);
    if (converted == nullptr) {
        return nullptr;
    }
    const std::size_t frames =
        gst_audio_converter_get_out_frames(stages_->resample, buffer->frameLength());
    if (frames > *capacity) {
        return nullptr;
    }
    if (stages_->quantize == nullptr) {
        converted->setFrameLength(static_cast<std::uint32_t>(frames));
        // Run even when no frame comes out: the input must still enter the
        // resampler's history, or its sound would be missing from the next output.
        if (!run(stages_->resample, *buffer, *converted, frames) || frames == 0) {
            return nullptr;
        }
        return converted;
    }
    if (between_ == nullptr || between_->frameCapacity() < *capacity) {
        between_ = PcmBuffer::make(AudioFormat::float32(output_.sampleRate, output_.channelCount),
                                   *capacity);
        if (between_ == nullptr) {
            return nullptr;
        }
    }
    between_->setFrameLength(static_cast<std::uint32_t>(frames));
    if (!run(stages_->resample, *buffer, *between_, frames) || frames == 0) {
        return nullptr;
    }
    converted->setFrameLength(static_cast<std::uint32_t>(frames));
    if (!run(stages_->quantize, *between_, *converted, frames)) {
        return nullptr;
    }
    return converted;
}

}  // namespace halcyra

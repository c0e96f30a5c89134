/*
 * Builds the callbacks that run for captured audio. Both tap blocks first yield a level, then pass
 * the buffer on, one through a converter and the other as it came. The end handler turns a capture
 * error into a final update, and each callback owns what it was given by value, so it does not
 * depend on its maker's frame.
 */
#include "core/dictation/MicrophoneTap.h"

#include <utility>

#include "core/dictation/AudioLevel.h"
#include "core/dictation/DictationFailure.h"

namespace halcyra {

std::optional<AudioFormat> MicrophoneTap::inputFormat(AudioCapture& audio) {
    const AudioFormat format = audio.inputFormat();
    if (!(format.sampleRate > 0) || format.channelCount == 0) {
        return std::nullopt;
    }
    return format;
}

TapBlock MicrophoneTap::analyzer(std::shared_ptr<BufferConverter> converter, Inputs inputs,
                                 Updates updates) {
    return [converter = std::move(converter), inputs = std::move(inputs),
            updates = std::move(updates)](const std::shared_ptr<const PcmBuffer>& buffer) {
        // The level comes from what the microphone heard, and comes even when the
        // buffer cannot be converted, so the page's meter never stalls.
        updates.yield(DictationUpdate::level(AudioLevel::normalized(*buffer)));
        // Without a converter nothing reaches the recognizer, though levels still flow.
        auto converted = converter != nullptr ? converter->convert(buffer) : nullptr;
        if (converted != nullptr) {
            inputs.yield(std::move(converted));
        }
    };
}

TapBlock MicrophoneTap::recognitionFeed(std::shared_ptr<RecognitionFeed> feed, Updates updates) {
    return [feed = std::move(feed),
            updates = std::move(updates)](const std::shared_ptr<const PcmBuffer>& buffer) {
        updates.yield(DictationUpdate::level(AudioLevel::normalized(*buffer)));
        feed->append(buffer);
    };
}

AudioCapture::EndHandler MicrophoneTap::ended(Updates updates) {
    return [updates = std::move(updates)](std::optional<std::string> error) {
        // No error means the source simply ran out, and the updates stay open.
        if (!error) return;
        updates.yield(DictationUpdate::ended(
            DictationFailure::engineFailed("the microphone stopped (" + *error + ").")));
    };
}

}  // namespace halcyra

/*
 * Starts GStreamer on first use and translates between the app's AudioFormat and GStreamer's audio
 * descriptions, with audioInfo() going through initialised() before it builds anything.
 */
#include "core/dictation/GstAudioSupport.h"

#include <cmath>
#include <limits>
#include <mutex>

namespace halcyra::gst {

bool initialised() {
    static std::once_flag once;
    static bool ok = false;
    // Concurrent first callers wait here until the attempt ends, so `ok` can be read below without
    // a lock. A failure is kept too: later calls return false without retrying.
    std::call_once(once, [] {
        GError* error = nullptr;
        ok = gst_init_check(nullptr, nullptr, &error) != FALSE;
        if (!ok) {
            g_warning("dictation: GStreamer cannot start: %s",
                      error != nullptr ? error->message : "no reason given");
            g_clear_error(&error);
        }
    });
    return ok;
}

// The limit of 64 channels matches the `positions` array below. A rate of 44100.5 is refused,
// since the cast to gint would silently make it 44100.
std::optional<GstAudioInfo> audioInfo(const AudioFormat& format, GstAudioLayout layout) {
    // The audio library's types register with GStreamer, which must be up first.
    if (!initialised() || !format.isUsable() ||
        format.sampleRate != std::floor(format.sampleRate) ||
        format.sampleRate > std::numeric_limits<gint>::max() || format.channelCount > 64) {
        return std::nullopt;
    }
    const GstAudioFormat sample =
        format.sample == AudioFormat::Sample::float32 ? GST_AUDIO_FORMAT_F32 : GST_AUDIO_FORMAT_S16;
    const auto channels = static_cast<gint>(format.channelCount);

    // Without positions GStreamer cannot mix more than two channels down; a
    // microphone array is better served by the usual speaker layout than refused.
    GstAudioChannelPosition positions[64];
    // Stays null for mono and stereo, where GStreamer supplies its own positions, and for counts
    // that have no fallback mask.
    const GstAudioChannelPosition* chosen = nullptr;
    if (channels > 2) {
        const guint64 mask = gst_audio_channel_get_fallback_mask(channels);
        if (mask != 0 &&
            gst_audio_channel_positions_from_mask(channels, mask, positions) != FALSE) {
            chosen = positions;
        }
    }

    GstAudioInfo info;
    gst_audio_info_init(&info);
    gst_audio_info_set_format(&info, sample, static_cast<gint>(format.sampleRate), channels,
                              chosen);
    // Must follow gst_audio_info_set_format(), which reinitialises the whole structure and would
    // reset the layout.
    info.layout = layout;
    return info;
}

std::optional<AudioFormat> floatFormatOf(const GstCaps* caps) {
    GstAudioInfo info;
    if (caps == nullptr || gst_audio_info_from_caps(&info, caps) == FALSE) {
        return std::nullopt;
    }
    // The caps' own sample type is dropped: 16-bit stereo at 48000 Hz comes back as float32,
    // 48000, 2.
    return AudioFormat::float32(GST_AUDIO_INFO_RATE(&info),
                                static_cast<std::uint32_t>(GST_AUDIO_INFO_CHANNELS(&info)));
}

}  // namespace halcyra::gst

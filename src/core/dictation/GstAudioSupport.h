#pragma once

// GStreamer glue shared by the converter and the capture. Core sources only: it
// includes GStreamer's headers, which nothing outside halcyra-core can see.

#include <gst/audio/audio.h>
#include <gst/gst.h>

#include <memory>
#include <optional>

#include "core/dictation/AudioFormat.h"

namespace halcyra::gst {

// Initialises GStreamer once per process; false (and logged once) when it cannot
// be, in which case nothing can be captured or converted. Any thread.
bool initialised();

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { gst_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct CapsUnref {
    void operator()(GstCaps* caps) const noexcept { gst_caps_unref(caps); }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

// GStreamer's description of `format` in the given layout. Nothing when GStreamer
// cannot start or cannot express it: a rate that is not a whole number of hertz (or beyond an int),
// or more channels than it handles. More than two channels get the default
// speaker positions, so that they can be mixed down.
std::optional<GstAudioInfo> audioInfo(const AudioFormat& format, GstAudioLayout layout);

// The capture's view of negotiated caps: the rate and channels as 32-bit float
// audio (capture always delivers float). Nothing for caps that are not raw audio.
std::optional<AudioFormat> floatFormatOf(const GstCaps* caps);

}  // namespace halcyra::gst

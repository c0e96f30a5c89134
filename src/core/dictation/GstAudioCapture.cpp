#include "core/dictation/GstAudioCapture.h"

#include <gst/app/gstappsink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "core/dictation/GstAudioSupport.h"

namespace halcyra {
namespace {

constexpr const char* kConvertName = "halcyra-convert";
constexpr const char* kFormatName = "halcyra-format";
constexpr const char* kSinkName = "halcyra-tap";

// How long a source may take to open and start delivering. A sound server that
// does not answer within this is as good as no microphone.
constexpr auto kOpenLimit = std::chrono::seconds(10);
// How often start() looks for an error while a source prerolls.
constexpr auto kPrerollPoll = std::chrono::milliseconds(50);

enum class Mode { idle, probing, starting, running };

struct SampleUnref {
    void operator()(GstSample* sample) const noexcept { gst_sample_unref(sample); }
};

}  // namespace

struct GstAudioCapture::State {
    explicit State(std::string s) : source(std::move(s)) {}

    const std::string source;

    // Owner thread only.
    GstElement* pipeline = nullptr;
    std::uint32_t tapFrames = 0;
    std::optional<AudioFormat> tapFormat;

    // Shared with GStreamer's threads, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    Mode mode = Mode::idle;
    std::shared_ptr<const TapBlock> tap;
    int tapCalls = 0;
    std::thread::id tapThread;
    std::shared_ptr<const EndHandler> endHandler;
    bool endReported = false;
    bool over = false;                 // this pipeline saw its end or an error
    std::optional<std::string> error;  // the first error of this pipeline
    std::optional<AudioFormat> input;  // what this pipeline's source delivers

    // The streaming thread's own; set by the owner before a pipeline runs.
    std::uint32_t chunkFrames = 0;
    AudioFormat chunkFormat;
    std::shared_ptr<PcmBuffer> staging;
};

namespace {

using State = GstAudioCapture::State;

void warnAbout(const char* what, const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        g_warning("dictation: %s: %s", what, e.what());
    } catch (...) {
        g_warning("dictation: %s", what);
    }
}

void deliver(State& s, const std::shared_ptr<const PcmBuffer>& buffer) {
    std::shared_ptr<const TapBlock> tap;
    {
        std::lock_guard guard(s.mutex);
        if (s.tap == nullptr) {
            return;
        }
        tap = s.tap;
        ++s.tapCalls;
        s.tapThread = std::this_thread::get_id();
    }
    try {
        (*tap)(buffer);
    } catch (...) {
        warnAbout("the audio tap failed", std::current_exception());
    }
    {
        std::lock_guard guard(s.mutex);
        --s.tapCalls;
    }
    s.changed.notify_all();
}

// Records the pipeline's end and tells the owner's handler once. An error while
// start() runs is only recorded: start() throws it instead.
void reportEnd(State& s, std::optional<std::string> error) {
    std::shared_ptr<const AudioCapture::EndHandler> handler;
    {
        std::lock_guard guard(s.mutex);
        if (error && !s.error) {
            s.error = error;
        }
        s.over = true;
        s.changed.notify_all();
        const bool reportable = s.mode == Mode::running || (s.mode == Mode::starting && !error);
        if (!reportable || s.endReported) {
            return;
        }
        s.endReported = true;
        handler = s.endHandler;
    }
    if (handler != nullptr && *handler) {
        try {
            (*handler)(std::move(error));
        } catch (...) {
            warnAbout("the capture's end handler failed", std::current_exception());
        }
    }
}

template <typename Sample>
void copyFrames(const Sample* interleaved, std::size_t offset, std::uint32_t frames,
                std::uint32_t channels, PcmBuffer& into) {
    const std::uint32_t at = into.frameLength();
    into.setFrameLength(at + frames);
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::span<Sample> plane;
        if constexpr (std::is_same_v<Sample, float>) {
            plane = into.floatChannel(c);
        } else {
            plane = into.int16Channel(c);
        }
        for (std::uint32_t f = 0; f < frames; ++f) {
            plane[at + f] = interleaved[(offset + f) * channels + c];
        }
    }
}

// Cuts the sink's buffers (whatever size the source chose) into the tap's size
// and moves each channel's samples together.
void receive(State& s, GstSample* sample) {
    if (s.chunkFrames == 0) {
        return;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer == nullptr || gst_buffer_map(buffer, &map, GST_MAP_READ) == FALSE) {
        return;
    }
    struct Unmap {
        GstBuffer* buffer;
        GstMapInfo* map;
        ~Unmap() { gst_buffer_unmap(buffer, map); }
    } unmap{buffer, &map};

    const auto channels = s.chunkFormat.channelCount;
    const bool isFloat = s.chunkFormat.sample == AudioFormat::Sample::float32;
    const std::size_t bytesPerFrame = std::size_t{channels} * (isFloat ? 4 : 2);
    const std::size_t frames = map.size / bytesPerFrame;
    std::size_t offset = 0;
    while (offset < frames) {
        if (s.staging == nullptr) {
            s.staging = PcmBuffer::make(s.chunkFormat, s.chunkFrames);
            if (s.staging == nullptr) {
                return;
            }
        }
        const auto room = s.chunkFrames - s.staging->frameLength();
        const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(room, frames - offset));
        if (isFloat) {
            copyFrames(reinterpret_cast<const float*>(map.data), offset, count, channels,
                       *s.staging);
        } else {
            copyFrames(reinterpret_cast<const std::int16_t*>(map.data), offset, count, channels,
                       *s.staging);
        }
        offset += count;
        if (s.staging->frameLength() == s.chunkFrames) {
            deliver(s, std::move(s.staging));
            s.staging = nullptr;
        }
    }
}

// GStreamer's callbacks. Nothing may unwind into GStreamer: each catches what the
// code behind it throws and logs it.

GstFlowReturn onNewSample(GstAppSink* sink, gpointer data) noexcept {
    auto& s = *static_cast<State*>(data);
    std::unique_ptr<GstSample, SampleUnref> sample(gst_app_sink_pull_sample(sink));
    if (sample == nullptr) {
        return GST_FLOW_OK;
    }
    try {
        receive(s, sample.get());
    } catch (...) {
        warnAbout("a captured buffer was dropped", std::current_exception());
    }
    return GST_FLOW_OK;
}

void onEos(GstAppSink* /*sink*/, gpointer data) noexcept {
    auto& s = *static_cast<State*>(data);
    try {
        // A recording's last frames rarely fill a whole buffer; they still count.
        if (s.staging != nullptr && s.staging->frameLength() > 0) {
            deliver(s, std::move(s.staging));
        }
        s.staging = nullptr;
        reportEnd(s, std::nullopt);
    } catch (...) {
        warnAbout("the end of capture was not handled", std::current_exception());
    }
}

GstBusSyncReply onBusMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) noexcept {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto& s = *static_cast<State*>(data);
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        try {
            std::string text = error != nullptr && error->message != nullptr
                                   ? std::string(error->message)
                                   : std::string("The audio source failed.");
            reportEnd(s, std::move(text));
        } catch (...) {
            warnAbout("a capture error was not handled", std::current_exception());
        }
        g_clear_error(&error);
        g_free(debug);
    }
    // Handled here, on the thread that posted it; no main loop watches this bus. A
    // dropped message is the handler's to release.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

GstPadProbeReturn onSourceEvent(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) noexcept {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        auto& s = *static_cast<State*>(data);
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (auto format = gst::floatFormatOf(caps)) {
            std::lock_guard guard(s.mutex);
            s.input = format;
            s.changed.notify_all();
        }
    }
    return GST_PAD_PROBE_OK;
}

gst::CapsPtr anyFloatCaps() {
    return gst::CapsPtr(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING,
                                            gst_audio_format_to_string(GST_AUDIO_FORMAT_F32),
                                            "layout", G_TYPE_STRING, "interleaved", nullptr));
}

gst::CapsPtr capsOf(const AudioFormat& format) {
    auto info = gst::audioInfo(format, GST_AUDIO_LAYOUT_INTERLEAVED);
    return gst::CapsPtr(info ? gst_audio_info_to_caps(&*info) : nullptr);
}

const char* factoryName(GstElement* element) {
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory != nullptr ? GST_OBJECT_NAME(factory) : "";
}

// autoaudiosrc falls back to a silent stand-in (audiotestsrc, else fakesrc) when
// it finds no input device; for dictation that is no microphone.
bool usesStandInSource(GstElement* pipeline) {
    bool standIn = false;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    bool done = false;
    while (!done) {
        switch (gst_iterator_next(elements, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                gst::ObjectPtr<GstObject> parent(gst_object_get_parent(GST_OBJECT(element)));
                const std::string_view name = factoryName(element);
                if (parent != nullptr && GST_IS_ELEMENT(parent.get()) &&
                    std::string_view(factoryName(GST_ELEMENT(parent.get()))) == "autoaudiosrc" &&
                    (name == "audiotestsrc" || name == "fakesrc")) {
                    standIn = true;
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(elements);
                standIn = false;
                break;
            case GST_ITERATOR_ERROR:
            case GST_ITERATOR_DONE:
                done = true;
                break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return standIn;
}

// A fresh pipeline for `s.source`, delivering `caps` to the app sink, with every
// callback pointing at `s`. Nothing, with the reason in `problem`, when the source
// fragment does not parse.
GstElement* build(State& s, GstCaps* caps, std::string& problem) {
    const std::string description = s.source + " ! audioconvert name=" + kConvertName +
                                    " ! audioresample ! capsfilter name=" + kFormatName +
                                    " ! appsink name=" + kSinkName;
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline != nullptr) {
        // The parser hands out a floating reference; this capture owns the pipeline.
        gst_object_ref_sink(pipeline);
    }
    if (error != nullptr || pipeline == nullptr || !GST_IS_BIN(pipeline)) {
        problem = error != nullptr ? error->message : "The audio source cannot be set up.";
        g_clear_error(&error);
        if (pipeline != nullptr) {
            gst_object_unref(pipeline);
        }
        return nullptr;
    }
    gst::ObjectPtr<GstElement> convert(gst_bin_get_by_name(GST_BIN(pipeline), kConvertName));
    gst::ObjectPtr<GstElement> format(gst_bin_get_by_name(GST_BIN(pipeline), kFormatName));
    gst::ObjectPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline), kSinkName));
    gst::ObjectPtr<GstPad> pad(convert ? gst_element_get_static_pad(convert.get(), "sink")
                                       : nullptr);
    if (format == nullptr || sink == nullptr || pad == nullptr || !GST_IS_APP_SINK(sink.get())) {
        problem = "The audio source cannot be set up.";
        gst_object_unref(pipeline);
        return nullptr;
    }

    {
        std::lock_guard guard(s.mutex);
        s.endReported = false;
        s.over = false;
        s.error.reset();
        s.input.reset();
    }
    s.staging = nullptr;

    g_object_set(format.get(), "caps", caps, nullptr);
    // Recordings are read as fast as they decode; a live source paces itself.
    g_object_set(sink.get(), "sync", FALSE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = onEos;
    callbacks.new_sample = onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, &s, nullptr);
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSourceEvent, &s, nullptr);
    gst::ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, &s, nullptr);
    return pipeline;
}

// Stops the pipeline, which joins its streaming threads (so no callback runs any
// more), and frees it.
void tearDown(State& s) {
    if (s.pipeline == nullptr) {
        return;
    }
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
    gst::ObjectPtr<GstBus> bus(gst_element_get_bus(s.pipeline));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    gst_object_unref(s.pipeline);
    s.pipeline = nullptr;
    s.staging = nullptr;
    std::lock_guard guard(s.mutex);
    s.mode = Mode::idle;
}

std::optional<AudioFormat> waitForInput(State& s) {
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, kOpenLimit, [&] { return s.input.has_value() || s.over; });
    return s.input;
}

std::string escapedForParse(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            escaped.push_back('\\');
        }
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

std::string GstAudioCapture::fileSource(const std::filesystem::path& file) {
    return "filesrc location=\"" + escapedForParse(file.native()) + "\" ! decodebin";
}

GstAudioCapture::GstAudioCapture(std::string source)
    : state_(std::make_unique<State>(std::move(source))) {}

GstAudioCapture::~GstAudioCapture() {
    stop();
}

AudioFormat GstAudioCapture::inputFormat() {
    affinity_.assertOwnerThread();
    State& s = *state_;
    if (s.pipeline != nullptr) {
        return waitForInput(s).value_or(AudioFormat{});
    }
    if (!gst::initialised()) {
        return {};
    }
    std::string problem;
    auto caps = anyFloatCaps();
    s.pipeline = build(s, caps.get(), problem);
    if (s.pipeline == nullptr) {
        g_warning("dictation: the audio source cannot be opened: %s", problem.c_str());
        return {};
    }
    {
        std::lock_guard guard(s.mutex);
        s.mode = Mode::probing;
    }
    AudioFormat format;
    if (gst_element_set_state(s.pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE &&
        !usesStandInSource(s.pipeline)) {
        format = waitForInput(s).value_or(AudioFormat{});
    }
    tearDown(s);
    return format;
}

void GstAudioCapture::installTap(std::uint32_t bufferSize, const AudioFormat& format,
                                 TapBlock block) {
    affinity_.assertOwnerThread();
    State& s = *state_;
    if (s.pipeline != nullptr) {
        throw std::logic_error("a tap is installed before capture starts");
    }
    if (bufferSize == 0 || !block || !capsOf(format)) {
        throw std::logic_error("a tap needs frames, a block and a format GStreamer can deliver");
    }
    std::lock_guard guard(s.mutex);
    if (s.tap != nullptr) {
        throw std::logic_error("the capture already has a tap");
    }
    s.tap = std::make_shared<const TapBlock>(std::move(block));
    s.tapFrames = bufferSize;
    s.tapFormat = format;
}

void GstAudioCapture::removeTap() {
    affinity_.assertOwnerThread();
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.tap = nullptr;
    s.tapFrames = 0;
    s.tapFormat.reset();
    const auto self = std::this_thread::get_id();
    s.changed.wait(lock,
                   [&] { return s.tapCalls == 0 || (s.tapCalls == 1 && s.tapThread == self); });
}

void GstAudioCapture::setEndHandler(EndHandler handler) {
    affinity_.assertOwnerThread();
    auto shared = std::make_shared<const EndHandler>(std::move(handler));
    std::lock_guard guard(state_->mutex);
    state_->endHandler = std::move(shared);
}

void GstAudioCapture::start() {
    affinity_.assertOwnerThread();
    State& s = *state_;
    if (s.pipeline != nullptr) {
        return;
    }
    if (!gst::initialised()) {
        throw std::runtime_error("GStreamer cannot start.");
    }
    auto caps = s.tapFormat ? capsOf(*s.tapFormat) : anyFloatCaps();
    s.chunkFrames = s.tapFormat ? s.tapFrames : 0;
    s.chunkFormat = s.tapFormat.value_or(AudioFormat{});
    std::string problem;
    s.pipeline = build(s, caps.get(), problem);
    if (s.pipeline == nullptr) {
        throw std::runtime_error(problem);
    }
    {
        std::lock_guard guard(s.mutex);
        s.mode = Mode::starting;
    }

    auto failure = [&](std::string fallback) {
        std::string text;
        {
            std::lock_guard guard(s.mutex);
            text = s.error.value_or(std::move(fallback));
        }
        tearDown(s);
        return std::runtime_error(text);
    };

    GstStateChangeReturn result = gst_element_set_state(s.pipeline, GST_STATE_PLAYING);
    if (result == GST_STATE_CHANGE_FAILURE) {
        throw failure("The audio source cannot start.");
    }
    if (usesStandInSource(s.pipeline)) {
        throw failure("No audio input device was found.");
    }
    // A recording prerolls before it plays: wait for that, or for its error
    // (a file that is missing or not audio), which GStreamer reports on the bus.
    const auto deadline = std::chrono::steady_clock::now() + kOpenLimit;
    while (result == GST_STATE_CHANGE_ASYNC) {
        {
            std::lock_guard guard(s.mutex);
            if (s.error) {
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw failure("The audio source did not start in time.");
        }
        result = gst_element_get_state(
            s.pipeline, nullptr, nullptr,
            std::chrono::duration_cast<std::chrono::nanoseconds>(kPrerollPoll).count());
    }
    bool failed = result == GST_STATE_CHANGE_FAILURE;
    {
        std::lock_guard guard(s.mutex);
        failed = failed || s.error.has_value();
        if (!failed) {
            s.mode = Mode::running;
        }
    }
    if (failed) {
        throw failure("The audio source cannot start.");
    }
}

void GstAudioCapture::stop() {
    affinity_.assertOwnerThread();
    tearDown(*state_);
}

}  // namespace halcyra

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
#include <system_error>
#include <thread>
#include <utility>

#include "core/dictation/GstAudioSupport.h"

namespace halcyra {
namespace {

constexpr const char* kConvertName = "halcyra-convert";
constexpr const char* kFormatName = "halcyra-format";
constexpr const char* kSinkName = "halcyra-tap";

// How often start() looks for an error while a source prerolls.
constexpr auto kPrerollPoll = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

enum class Mode { probing, starting, running };

struct SampleUnref {
    void operator()(GstSample* sample) const noexcept { gst_sample_unref(sample); }
};

struct PipelineRun;

}  // namespace

// What a capture shares with every pipeline it builds. A pipeline given up on while
// its source opened may outlive the capture, so its callbacks hold this too.
struct GstAudioCapture::State {
    explicit State(std::string s) : source(std::move(s)) {}

    const std::string source;

    // Owner only.
    GstElement* pipeline = nullptr;
    std::shared_ptr<PipelineRun> run;  // the pipeline's own part
    std::uint32_t tapFrames = 0;
    std::optional<AudioFormat> tapFormat;

    // Shared with GStreamer's threads, under `mutex`.
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<const TapBlock> tap;
    int tapCalls = 0;
    std::thread::id tapThread;
    std::shared_ptr<const EndHandler> endHandler;
};

namespace {

using State = GstAudioCapture::State;

// One pipeline's life, held by its GStreamer callbacks (and by the thread that
// changes its state) for as long as the pipeline exists.
struct PipelineRun {
    explicit PipelineRun(std::shared_ptr<State> c) : capture(std::move(c)) {}

    const std::shared_ptr<State> capture;

    // Under capture->mutex.
    Mode mode = Mode::probing;
    bool detached = false;        // stopped or given up on: it reaches nobody now
    bool live = false;            // a source that paces itself, like a microphone
    bool changeReturned = false;  // the change to PLAYING has returned ...
    GstStateChangeReturn change = GST_STATE_CHANGE_FAILURE;  // ... with this
    bool endReported = false;
    bool over = false;                 // this pipeline saw its end or an error
    std::optional<std::string> error;  // the first error of this pipeline
    std::optional<AudioFormat> input;  // what this pipeline's source delivers

    // The streaming thread's own; set before the pipeline runs.
    std::uint32_t chunkFrames = 0;
    AudioFormat chunkFormat;
    std::shared_ptr<PcmBuffer> staging;
};

// GStreamer's callbacks get a heap copy of the run's handle, freed with the element
// that holds the callback.
using RunHandle = std::shared_ptr<PipelineRun>;

gpointer handleFor(const RunHandle& run) {
    return new RunHandle(run);
}

void releaseHandle(gpointer data) noexcept {
    delete static_cast<RunHandle*>(data);
}

PipelineRun& runOf(gpointer data) {
    return **static_cast<RunHandle*>(data);
}

void warnAbout(const char* what, const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        g_warning("dictation: %s: %s", what, e.what());
    } catch (...) {
        g_warning("dictation: %s", what);
    }
}

void deliver(PipelineRun& r, const std::shared_ptr<const PcmBuffer>& buffer) {
    State& s = *r.capture;
    std::shared_ptr<const TapBlock> tap;
    {
        std::lock_guard guard(s.mutex);
        if (r.detached || s.tap == nullptr) {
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
void reportEnd(PipelineRun& r, std::optional<std::string> error) {
    State& s = *r.capture;
    std::shared_ptr<const AudioCapture::EndHandler> handler;
    {
        std::lock_guard guard(s.mutex);
        if (error && !r.error) {
            r.error = error;
        }
        r.over = true;
        s.changed.notify_all();
        const bool reportable =
            !r.detached && (r.mode == Mode::running || (r.mode == Mode::starting && !error));
        if (!reportable || r.endReported) {
            return;
        }
        r.endReported = true;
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
void receive(PipelineRun& s, GstSample* sample) {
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
    auto& s = runOf(data);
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
    auto& s = runOf(data);
    try {
        // A recording's last frames rarely fill a whole buffer; they still count.
        if (s.staging != nullptr && s.staging->frameLength() > 0) {
            deliver(s, std::move(s.staging));
        }
        s.staging = nullptr;
        bool live = false;
        {
            std::lock_guard guard(s.capture->mutex);
            live = s.live;
        }
        // A recording runs out; a microphone does not, so its end means it went away.
        reportEnd(s,
                  live ? std::optional<std::string>("The audio source went away.") : std::nullopt);
    } catch (...) {
        warnAbout("the end of capture was not handled", std::current_exception());
    }
}

GstBusSyncReply onBusMessage(GstBus* /*bus*/, GstMessage* message, gpointer data) noexcept {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto& s = runOf(data);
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
        auto& s = runOf(data);
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (auto format = gst::floatFormatOf(caps)) {
            std::lock_guard guard(s.capture->mutex);
            s.input = format;
            s.capture->changed.notify_all();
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

// A fresh pipeline for the capture's source, delivering `caps` to the app sink in
// buffers of `chunkFrames` (0: none delivered), with every callback holding the new
// run. It becomes the capture's current pipeline. False, with the reason in
// `problem`, when the source fragment does not parse.
bool build(const std::shared_ptr<State>& state, GstCaps* caps, std::uint32_t chunkFrames,
           AudioFormat chunkFormat, Mode mode, std::string& problem) {
    State& s = *state;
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
        return false;
    }
    gst::ObjectPtr<GstElement> convert(gst_bin_get_by_name(GST_BIN(pipeline), kConvertName));
    gst::ObjectPtr<GstElement> format(gst_bin_get_by_name(GST_BIN(pipeline), kFormatName));
    gst::ObjectPtr<GstElement> sink(gst_bin_get_by_name(GST_BIN(pipeline), kSinkName));
    gst::ObjectPtr<GstPad> pad(convert ? gst_element_get_static_pad(convert.get(), "sink")
                                       : nullptr);
    if (format == nullptr || sink == nullptr || pad == nullptr || !GST_IS_APP_SINK(sink.get())) {
        problem = "The audio source cannot be set up.";
        gst_object_unref(pipeline);
        return false;
    }

    auto run = std::make_shared<PipelineRun>(state);
    run->mode = mode;
    run->chunkFrames = chunkFrames;
    run->chunkFormat = chunkFormat;

    g_object_set(format.get(), "caps", caps, nullptr);
    // Recordings are read as fast as they decode; a live source paces itself.
    g_object_set(sink.get(), "sync", FALSE, "enable-last-sample", FALSE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.eos = onEos;
    callbacks.new_sample = onNewSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, handleFor(run), releaseHandle);
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, onSourceEvent, handleFor(run),
                      releaseHandle);
    gst::ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), onBusMessage, handleFor(run), releaseHandle);
    s.pipeline = pipeline;
    s.run = std::move(run);
    return true;
}

// Stops the current pipeline, which joins its streaming threads (so no callback
// runs any more), and frees it.
void tearDown(State& s) {
    if (s.pipeline == nullptr) {
        return;
    }
    {
        std::lock_guard guard(s.mutex);
        s.run->detached = true;
    }
    gst_element_set_state(s.pipeline, GST_STATE_NULL);
    gst_object_unref(s.pipeline);
    s.pipeline = nullptr;
    s.run = nullptr;
}

// Changes the current pipeline to PLAYING on a thread of its own and waits for that
// until `deadline`. A source's state change can block for as long as its server
// takes to answer (a paused sound server: half a minute), which no caller should
// wait for. Nothing when the change has not returned in time: the pipeline is then
// given up, no longer the capture's, and that thread stops and frees it whenever
// its change returns.
std::optional<GstStateChangeReturn> playWithin(State& s, Clock::time_point deadline) {
    const RunHandle run = s.run;
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(s.pipeline));
    try {
        std::thread([pipeline, run] {
            const GstStateChangeReturn result = gst_element_set_state(pipeline, GST_STATE_PLAYING);
            bool givenUp = false;
            {
                std::lock_guard guard(run->capture->mutex);
                run->changeReturned = true;
                run->change = result;
                givenUp = run->detached;
            }
            run->capture->changed.notify_all();
            if (givenUp) {
                gst_element_set_state(pipeline, GST_STATE_NULL);
            }
            gst_object_unref(pipeline);
        }).detach();
    } catch (const std::system_error& error) {
        gst_object_unref(pipeline);
        g_warning("dictation: the audio source cannot be opened: %s", error.what());
        return GST_STATE_CHANGE_FAILURE;
    }
    std::unique_lock lock(s.mutex);
    if (s.changed.wait_until(lock, deadline, [&] { return run->changeReturned; })) {
        return run->change;
    }
    run->detached = true;
    lock.unlock();
    gst_object_unref(s.pipeline);
    s.pipeline = nullptr;
    s.run = nullptr;
    return std::nullopt;
}

// Whether the pipeline's source paces itself (a microphone) rather than being read
// as fast as it decodes (a recording). Asked of the source's side: the app sink,
// which does not sync, would call every pipeline not live.
bool isLive(GstElement* pipeline) {
    gst::ObjectPtr<GstElement> convert(gst_bin_get_by_name(GST_BIN(pipeline), kConvertName));
    gst::ObjectPtr<GstPad> pad(convert ? gst_element_get_static_pad(convert.get(), "sink")
                                       : nullptr);
    if (pad == nullptr) {
        return false;
    }
    GstQuery* query = gst_query_new_latency();
    gboolean live = FALSE;
    if (gst_pad_peer_query(pad.get(), query) != FALSE) {
        gst_query_parse_latency(query, &live, nullptr, nullptr);
    }
    gst_query_unref(query);
    return live != FALSE;
}

std::optional<AudioFormat> waitForInput(State& s, Clock::time_point deadline) {
    const RunHandle run = s.run;
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, deadline, [&] { return run->input.has_value() || run->over; });
    return run->input;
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

// The open limit covers the state change, then the first format or preroll. A sound
// server that does not answer within it is as good as no microphone.
GstAudioCapture::GstAudioCapture(std::string source, std::chrono::milliseconds openLimit)
    : openLimit_(openLimit), state_(std::make_shared<State>(std::move(source))) {}

GstAudioCapture::~GstAudioCapture() {
    stop();
}

AudioFormat GstAudioCapture::inputFormat() {
    const auto inUse = use_.enter();
    State& s = *state_;
    const auto deadline = Clock::now() + openLimit_;
    if (s.pipeline != nullptr) {
        return waitForInput(s, deadline).value_or(AudioFormat{});
    }
    if (!gst::initialised()) {
        return {};
    }
    std::string problem;
    auto caps = anyFloatCaps();
    if (!build(state_, caps.get(), 0, AudioFormat{}, Mode::probing, problem)) {
        g_warning("dictation: the audio source cannot be opened: %s", problem.c_str());
        return {};
    }
    const auto change = playWithin(s, deadline);
    if (!change) {
        g_warning("dictation: the audio source did not open within %lld ms",
                  static_cast<long long>(openLimit_.count()));
        return {};
    }
    AudioFormat format;
    if (*change != GST_STATE_CHANGE_FAILURE && !usesStandInSource(s.pipeline)) {
        format = waitForInput(s, deadline).value_or(AudioFormat{});
    }
    tearDown(s);
    return format;
}

void GstAudioCapture::installTap(std::uint32_t bufferSize, const AudioFormat& format,
                                 TapBlock block) {
    const auto inUse = use_.enter();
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
    const auto inUse = use_.enter();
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
    const auto inUse = use_.enter();
    auto shared = std::make_shared<const EndHandler>(std::move(handler));
    std::lock_guard guard(state_->mutex);
    state_->endHandler = std::move(shared);
}

void GstAudioCapture::start() {
    const auto inUse = use_.enter();
    State& s = *state_;
    if (s.pipeline != nullptr) {
        return;
    }
    if (!gst::initialised()) {
        throw std::runtime_error("GStreamer cannot start.");
    }
    const auto deadline = Clock::now() + openLimit_;
    auto caps = s.tapFormat ? capsOf(*s.tapFormat) : anyFloatCaps();
    std::string problem;
    if (!build(state_, caps.get(), s.tapFormat ? s.tapFrames : 0,
               s.tapFormat.value_or(AudioFormat{}), Mode::starting, problem)) {
        throw std::runtime_error(problem);
    }
    const RunHandle run = s.run;

    auto failure = [&](std::string fallback) {
        std::string text;
        {
            std::lock_guard guard(s.mutex);
            text = run->error.value_or(std::move(fallback));
        }
        tearDown(s);
        return std::runtime_error(text);
    };

    const auto change = playWithin(s, deadline);
    if (!change) {
        throw std::runtime_error("The audio source did not open in time.");
    }
    GstStateChangeReturn result = *change;
    if (result == GST_STATE_CHANGE_FAILURE) {
        throw failure("The audio source cannot start.");
    }
    if (usesStandInSource(s.pipeline)) {
        throw failure("No audio input device was found.");
    }
    // A recording prerolls before it plays: wait for that, or for its error
    // (a file that is missing or not audio), which GStreamer reports on the bus.
    while (result == GST_STATE_CHANGE_ASYNC) {
        {
            std::lock_guard guard(s.mutex);
            if (run->error) {
                break;
            }
        }
        if (Clock::now() >= deadline) {
            throw failure("The audio source did not start in time.");
        }
        result = gst_element_get_state(
            s.pipeline, nullptr, nullptr,
            std::chrono::duration_cast<std::chrono::nanoseconds>(kPrerollPoll).count());
    }
    bool failed = result == GST_STATE_CHANGE_FAILURE;
    const bool live = isLive(s.pipeline);
    {
        std::lock_guard guard(s.mutex);
        failed = failed || run->error.has_value();
        if (!failed) {
            run->live = live;
            run->mode = Mode::running;
        }
    }
    if (failed) {
        throw failure("The audio source cannot start.");
    }
}

void GstAudioCapture::stop() {
    const auto inUse = use_.enter();
    tearDown(*state_);
}

}  // namespace halcyra

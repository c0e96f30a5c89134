/*
 * Turns recorded speech into text with a speech model kept on this computer. A transcription first
 * makes sure the model is installed, copying it on a blocking pool while a second task reports
 * progress, and then checks that the file can be read. A collector task gathers results into a
 * shared Collection while the file is decoded into a queue of buffers, which the analyzer works
 * through after the reading ends. The text is taken only once the collector has finished. One path
 * has the file decoded straight into the analyzer's format; the other converts buffer by buffer,
 * as with a microphone.
 */
#include "core/dictation/OnDeviceTranscriber.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/dictation/AnalyzerDictationEngine.h"
#include "core/dictation/BufferConverter.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/MicrophoneTap.h"
#include "core/dictation/SpeechAnalyzer.h"
#include "core/dictation/TranscriptAccumulator.h"
#include "core/supervision/Paths.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

constexpr auto kProgressInterval = std::chrono::milliseconds(400);

// The sentence for a file-system failure, in the shape the person reads after
// "couldn't be installed: ".
std::runtime_error copyFailure(const std::error_code& error) {
    // "No such file or directory" becomes "no such file or directory." The cast to unsigned char
    // is needed because tolower is undefined for negative char values.
    std::string text = error.message();
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return std::runtime_error(text + ".");
}

std::uintmax_t sizeOf(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) total += entry.file_size();
    }
    return total;
}

// `copied` runs on across the files of one model, so `fraction` measures the whole folder. A model
// of 3 MiB in one file, read in chunks of 1 MiB, reports about 0.33, 0.67 and 1.
void copyFile(const fs::path& from, const fs::path& to, std::uintmax_t& copied,
              std::uintmax_t total, std::atomic<double>& fraction) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!in || !out) throw copyFailure(std::make_error_code(std::errc::io_error));
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last, short read sets the stream's fail and end flags but still delivers bytes, so
        // the count decides whether there is something to write. The loop condition then ends the
        // copy.
        const auto count = in.gcount();
        if (count <= 0) break;
        out.write(chunk.data(), count);
        if (!out) throw copyFailure(std::make_error_code(std::errc::no_space_on_device));
        copied += static_cast<std::uintmax_t>(count);
        fraction = total > 0 ? static_cast<double>(copied) / static_cast<double>(total) : 1.0;
    }
    // Closing flushes what is still buffered, so a late write error shows only here. For the input
    // only bad() counts, since reaching the end also sets the fail flag.
    out.close();
    if (!out || in.bad()) throw copyFailure(std::make_error_code(std::errc::io_error));
}

// Copies the model folder `from` to `to` through a temporary sibling folder that is
// renamed into place at the end, so that no reader ever finds half a model.
void copyModel(const fs::path& from, const fs::path& to, std::atomic<double>& fraction) {
    static std::atomic<unsigned> serial{0};
    // The process id and the serial keep simultaneous copies apart, between processes and within
    // one. The folder sits beside `to` because a rename cannot cross file systems.
    const fs::path partial =
        to.parent_path() / ("." + to.filename().string() + ".partial-" +
                            std::to_string(::getpid()) + "-" + std::to_string(++serial));
    try {
        fs::create_directories(to.parent_path());
        // A folder of this name can remain from an earlier process that had the same id.
        fs::remove_all(partial);
        fs::create_directories(partial);
        // Measured before copying, so that the fraction has a fixed total to grow towards.
        const std::uintmax_t total = sizeOf(from);
        std::uintmax_t copied = 0;
        // The iterator gives a folder before what is in it, so each target's parent exists by the
        // time its files are copied.
        for (const auto& entry : fs::recursive_directory_iterator(from)) {
            const fs::path target = partial / fs::relative(entry.path(), from);
            if (entry.is_directory()) {
                fs::create_directories(target);
            } else if (entry.is_regular_file()) {
                copyFile(entry.path(), target, copied, total, fraction);
            }
        }
        std::error_code renamed;
        fs::rename(partial, to, renamed);
        if (renamed) {
            // Another copy got there first; theirs is as good as this one.
            if (fs::is_directory(to)) {
                fs::remove_all(partial);
                return;
            }
            // Thrown inside the try block on purpose: the handler below removes the partial folder
            // and turns the error into a sentence.
            throw fs::filesystem_error("rename", partial, to, renamed);
        }
        fraction = 1.0;
    } catch (const fs::filesystem_error& error) {
        // The overload with an error code does not throw for file-system errors, so a failed
        // cleanup cannot replace the error that is being reported.
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw copyFailure(error.code());
    } catch (...) {
        // What copyFile throws already carries a finished sentence, so it goes on unchanged after
        // the cleanup.
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        throw;
    }
}

// Reports the fraction at once, then after each interval, until the task is cancelled. The
// fraction is atomic because the pool's thread writes it while this task reads it, and shared so
// that it lives as long as either needs it.
asio::awaitable<void> pollProgress(DictationEngine::Progress progress,
                                   std::shared_ptr<std::atomic<double>> fraction) {
    for (;;) {
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (progress) progress(fraction->load());
        co_await sleepFor(kProgressInterval);
    }
}

// The collection of a transcription's results: the tidy text so far, and the
// failure that ended them, if any.
struct Collection {
    TranscriptAccumulator transcript;
    std::exception_ptr failure;
};

// Runs as a task of its own, so both arguments are taken by value. A failure is stored, not
// thrown, and is there to read once the task has been waited for.
asio::awaitable<void> collect(OnDeviceTranscriber transcriber,
                              std::shared_ptr<Collection> collection) {
    try {
        auto each = transcriber.forEachResult([collection](std::string_view text, bool isFinal) {
            collection->transcript.apply(text, isFinal);
        });
        co_await std::move(each);
    } catch (...) {
        collection->failure = std::current_exception();
    }
}

// A recording read through GStreamer: its format, and the end of its reading.
struct FileReading {
    explicit FileReading(const fs::path& file) : capture(GstAudioCapture::fileSource(file)) {}
    GstAudioCapture capture;
    std::optional<AudioFormat> format;
};

// The module for the plan, its model installed and the file opened: the first
// steps of both transcriptions.
asio::awaitable<OnDeviceTranscriber> readyToTranscribe(const DictationEnginePlan& plan,
                                                       OnDeviceTranscriber::Models models) {
    // `make` gives nothing for an engine kind that has no module here, and that becomes the
    // failure the caller sees. `plan` is a reference held across suspensions, so it must outlive
    // this coroutine; both callers keep it in their own frame while they wait.
    auto transcriber = OnDeviceTranscriber::make(plan, std::move(models));
    if (!transcriber) {
        throw DictationFailure::engineFailed(std::string(displayName(plan.kind)) +
                                             " doesn't transcribe files here.");
    }
    auto install = transcriber->installAssets([](std::optional<double>) {});
    co_await std::move(install);
    co_return std::move(*transcriber);
}

// Plays `reading` into `tap` to its end; throws the reading's failure.
asio::awaitable<void> readToEnd(FileReading& reading, AudioFormat format, TapBlock tap) {
    // Carries the end of the reading from the capture's handler to this coroutine, which waits
    // without holding its thread.
    auto ends = AsyncStream<std::optional<std::string>>::make();
    reading.capture.installTap(MicrophoneTap::bufferSize, format, std::move(tap));
    // Set before the start, so that the end of a very short file is not missed.
    reading.capture.setEndHandler(
        [end = ends.second](std::optional<std::string> error) { end.yield(std::move(error)); });
    reading.capture.start();
    auto next = ends.first.next(asio::use_awaitable);
    std::optional<std::optional<std::string>> end = co_await std::move(next);
    // The capture is taken down before the outcome is looked at, so a reading that failed leaves
    // no tap or handler behind either.
    reading.capture.stop();
    reading.capture.removeTap();
    reading.capture.setEndHandler(nullptr);
    // The outer optional is empty when the stream closed without a value, the inner one when the
    // file ran out without an error. Only a value inside both is a failure.
    if (end && *end) throw std::runtime_error(**end);
}

// Either returns a format or throws, so a caller may use the result without testing it.
std::optional<AudioFormat> openFile(FileReading& reading, const fs::path& file) {
    auto format = MicrophoneTap::inputFormat(reading.capture);
    if (!format) throw std::runtime_error("the audio file " + file.string() + " can't be read.");
    return format;
}

// The analysis of a fed file; its failures only leave the text shorter.
asio::awaitable<void> prepareAndAnalyze(std::shared_ptr<SpeechAnalyzer> analyzer,
                                        std::optional<AudioFormat> format,
                                        SpeechAnalyzer::Inputs inputs) {
    // Preparation has to finish before the start, which then takes over the inputs.
    auto prepare = analyzer->prepareToAnalyze(format);
    co_await std::move(prepare);
    auto run = analyzer->start(std::move(inputs));
    co_await std::move(run);
}

}  // namespace

OnDeviceTranscriber::Models OnDeviceTranscriber::Models::live() {
    return {Paths::live().home / "speech-models", SpeechModelCatalog()};
}

std::optional<OnDeviceTranscriber> OnDeviceTranscriber::make(const DictationEnginePlan& plan,
                                                             Models models, BlockingPool& pool) {
    switch (plan.kind) {
        case DictationEngineKind::speechTranscriber:
            return OnDeviceTranscriber(Module::speech, plan.locale, std::move(models), pool);
        case DictationEngineKind::dictationTranscriber:
            return OnDeviceTranscriber(Module::dictation, plan.locale, std::move(models), pool);
        case DictationEngineKind::speechRecognizer:
            break;
    }
    return std::nullopt;
}

OnDeviceTranscriber::Preset OnDeviceTranscriber::preset() const {
    return module_ == Module::speech ? Preset::progressiveTranscription
                                     : Preset::progressiveLongDictation;
}

std::optional<SpeechModel> OnDeviceTranscriber::installedModel() const {
    // Looks in the installed folder alone: a model found only in the system catalog still counts
    // as not installed.
    return SpeechModelCatalog({models_.installed}).model(locale_);
}

// Does nothing when the model is already there. Otherwise progress first gets no value, for a
// length not yet known, and then fractions. The last fraction may fall short of 1, because the
// poller can be stopped before it reads it; the return itself marks the end.
asio::awaitable<void> OnDeviceTranscriber::installAssets(DictationEngine::Progress progress) const {
    if (installedModel()) co_return;
    auto source = models_.system.model(locale_);
    if (!source) throw std::runtime_error("there's no model for it on this computer.");

    if (progress) progress(std::nullopt);
    auto fraction = std::make_shared<std::atomic<double>>(0.0);
    const auto executor = co_await asio::this_coro::executor;
    auto poller = EngineTask::spawn(executor, pollProgress(progress, fraction));

    std::exception_ptr failed;
    try {
        // The copy runs on the pool's thread, so the paths and the fraction are captured by value
        // and nothing refers to this frame.
        auto copy = runBlocking(
            *pool_,
            [from = source->folder, to = models_.installed / source->folder.filename(), fraction] {
                copyModel(from, to, *fraction);
            },
            asio::use_awaitable);
        co_await std::move(copy);
    } catch (...) {
        // Kept for later because a handler cannot contain co_await, and the poller must be waited
        // for before the error goes on.
        failed = std::current_exception();
    }
    // No progress after this returns: the poller is waited for, not only told.
    poller->cancel();
    auto stopped = poller->wait();
    co_await std::move(stopped);
    if (failed) std::rethrow_exception(failed);
}

// The reader is taken out of the channel, so results can be gone through once; a later call
// returns at once without calling `body`. An error ends the loop as an exception, after the
// earlier results have been handed over.
asio::awaitable<void> OnDeviceTranscriber::forEachResult(
    std::function<void(std::string_view, bool)> body) const {
    if (!channel_->reader) co_return;
    Results results = std::move(*channel_->reader);
    // An optional that was moved from still holds a value, so it is emptied explicitly for the
    // check above to work.
    channel_->reader.reset();
    for (;;) {
        auto next = results.next(asio::use_awaitable);
        std::optional<Result> result = co_await std::move(next);
        if (!result) co_return;
        if (result->error) throw std::runtime_error(*result->error);
        body(result->text, result->isFinal);
    }
}

OnDeviceTranscriber::SupportedLocales OnDeviceTranscriber::supportedLocales(
    const Locale& locale, const SpeechModelCatalog& catalog) {
    auto model = catalog.model(locale);
    if (!model) return {};
    // The lookup does not depend on the module, so one answer fills both places.
    return {model->locale, model->locale};
}

// The result holds the catalog's locales twice over, in the same order; a caller that wants
// distinct ones has to remove the repeats.
std::vector<Locale> OnDeviceTranscriber::allSupportedLocales(const SpeechModelCatalog& catalog) {
    std::vector<Locale> speech = catalog.locales();
    std::vector<Locale> both = speech;
    both.insert(both.end(), speech.begin(), speech.end());
    return both;
}

asio::awaitable<std::string> OnDeviceTranscriber::transcribe(fs::path file,
                                                             DictationEnginePlan plan,
                                                             Models models) {
    auto ready = readyToTranscribe(plan, std::move(models));
    OnDeviceTranscriber transcriber = co_await std::move(ready);
    FileReading reading(file);
    // Called for its check alone: an unreadable file throws here, before the analyzer and the
    // collector exist.
    openFile(reading, file);

    auto analyzer =
        std::make_shared<SpeechAnalyzer>(transcriber, AnalyzerDictationEngine::analyzerOptions);
    const auto executor = co_await asio::this_coro::executor;
    auto collection = std::make_shared<Collection>();
    // Started before audio is fed, so that results are picked up as they come.
    auto collecting = EngineTask::spawn(executor, collect(transcriber, collection));

    // The whole file goes to the analyzer as one sequence, decoded as it is read;
    // GStreamer delivers it straight in the analyzer's format.
    auto inputs = SpeechAnalyzer::Inputs::make();
    std::exception_ptr failed;
    std::optional<double> lastSample;
    try {
        const auto format = *SpeechAnalyzer::bestAvailableAudioFormat(transcriber, std::nullopt);
        // An asio awaitable does not begin until it is awaited, so this only sets the analysis up;
        // it runs at the co_await below.
        auto analysing = analyzer->analyzeSequence(std::move(inputs.first));
        auto read =
            readToEnd(reading, format,
                      [sink = inputs.second](const std::shared_ptr<const PcmBuffer>& buffer) {
                          sink.yield(buffer);
                      });
        // Read first (it only queues), then analyze what was queued.
        co_await std::move(read);
        // Marks the end of the audio; without it the analysis would go on waiting for more
        // buffers.
        inputs.second.finish();
        lastSample = co_await std::move(analysing);
        // Without a last sample there is no point in the audio to finalize up to, so the analyzer
        // is ended directly.
        if (!lastSample) {
            auto stop = analyzer->cancelAndFinishNow();
            co_await std::move(stop);
        } else {
            auto finalize = analyzer->finalizeAndFinish(*lastSample);
            co_await std::move(finalize);
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // The analyzer is stopped first, then the collector is cancelled and waited for, so that
        // no collector is still running when the error reaches the caller.
        auto stop = analyzer->cancelAndFinishNow();
        co_await std::move(stop);
        collecting->cancel();
        auto ended = collecting->wait();
        co_await std::move(ended);
        std::rethrow_exception(failed);
    }
    // Finalizing can still bring results, so the text is complete only when the collector has
    // ended.
    auto ended = collecting->wait();
    co_await std::move(ended);
    if (collection->failure) std::rethrow_exception(collection->failure);
    co_return collection->transcript.text();
}

// Differs from `transcribe` in reading the file in its own format and converting each buffer, as
// the microphone's tap does. Here too the whole file is queued before the analysis starts.
asio::awaitable<std::string> OnDeviceTranscriber::transcribeAsLive(fs::path file,
                                                                   DictationEnginePlan plan,
                                                                   Models models) {
    auto ready = readyToTranscribe(plan, std::move(models));
    OnDeviceTranscriber transcriber = co_await std::move(ready);
    FileReading reading(file);
    const AudioFormat processing = *openFile(reading, file);

    const auto best = SpeechAnalyzer::bestAvailableAudioFormat(transcriber, processing);
    // With no better format on offer, the file's own is fed, and the converter is made from that
    // format to itself.
    const AudioFormat feed = best ? *best : processing;
    auto converter = BufferConverter::make(processing, feed);
    if (!converter) {
        throw DictationFailure::engineFailed(
            "the audio format can't be converted for the recognizer.");
    }
    auto analyzer =
        std::make_shared<SpeechAnalyzer>(transcriber, AnalyzerDictationEngine::analyzerOptions);
    auto inputs = SpeechAnalyzer::Inputs::make();

    const auto executor = co_await asio::this_coro::executor;
    auto collection = std::make_shared<Collection>();
    auto collecting = EngineTask::spawn(executor, collect(transcriber, collection));

    std::exception_ptr failed;
    try {
        auto read = readToEnd(
            reading, processing,
            [converter, sink = inputs.second](const std::shared_ptr<const PcmBuffer>& buffer) {
                // A buffer that does not convert is left out, and the reading goes on.
                if (auto converted = converter->convert(buffer)) sink.yield(std::move(converted));
            });
        co_await std::move(read);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        auto stop = analyzer->cancelAndFinishNow();
        co_await std::move(stop);
        auto ended = collecting->wait();
        co_await std::move(ended);
        std::rethrow_exception(failed);
    }
    // Reached only after a complete reading; everything to be analyzed is in the queue by now.
    inputs.second.finish();

    // A task of its own, because `settle` is handed both the analyzer and its running analysis,
    // with a limit of 60 seconds.
    auto analysis =
        EngineTask::spawn(executor, prepareAndAnalyze(analyzer, feed, std::move(inputs.first)));
    auto settling =
        AnalyzerDictationEngine::settle(analyzer, analysis, nullptr, std::chrono::seconds(60));
    co_await std::move(settling);
    auto ended = collecting->wait();
    co_await std::move(ended);
    co_return collection->transcript.text();
}

}  // namespace halcyra

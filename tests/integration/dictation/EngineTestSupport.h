#pragma once

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/DictationEngine.h"
#include "core/dictation/DictationUpdate.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/PocketSphinxDecoder.h"
#include "core/dictation/SpeechDecoders.h"
#include "unit/dictation/RunToEnd.h"

namespace halcyra::test {

// Human recordings that ship with PocketSphinx's test data, and words PocketSphinx's
// US English model reliably hears in them.
inline const std::filesystem::path kRecordings = "/usr/share/pocketsphinx/test/data";
// "go forward ten meters": raw 16 kHz, 16-bit, mono, little-endian.
inline const std::filesystem::path kGoForward = kRecordings / "goforward.raw";
inline const std::vector<std::string> kGoForwardWords = {"go", "forward", "ten"};
// "eight of spades four of clubs seven of hearts": a 16 kHz mono WAV file, of which
// PocketSphinx reliably hears "eight of spades" and "seven of hearts".
inline const std::filesystem::path kCards = kRecordings / "cards/005.wav";

inline std::string rawSource(const std::filesystem::path& file) {
    return "filesrc location=" + file.string() +
           " ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le"
           " sample-rate=16000 num-channels=1";
}

// The recording played in real time, as a microphone would deliver it.
inline std::string pacedSource(const std::filesystem::path& file) {
    return rawSource(file) + " ! identity sync=true";
}

// Decoders that sessions took and have not given back: none once an engine finished
// or was cancelled. The one that lingers for the next session is not among them.
inline int decodersInUse() {
    return SpeechDecoders::shared()->lent();
}

inline std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// True when `text` holds every one of `words`, in any letter case.
inline bool hasWords(std::string_view text, const std::vector<std::string>& words) {
    const std::string haystack = " " + lowered(text) + " ";
    return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
        return haystack.find(" " + lowered(word) + " ") != std::string::npos;
    });
}

// An engine's updates as the person sees them: read as they come, until they end. A
// test that finishes dictation stands for a person who stops once the words are on
// the screen, so it waits for them first, for as long as recognition takes: on a
// loaded machine that is many times longer than on an idle one, while finish() gives
// the engine only a few seconds more for what it has not recognized yet.
//
// Thread affinity: one executor (the test's), where it reads and is waited on.
class WatchedUpdates {
public:
    template <typename Executor>
    static std::shared_ptr<WatchedUpdates> watch(const Executor& executor,
                                                 DictationEngine::Updates updates) {
        auto watched = std::shared_ptr<WatchedUpdates>(new WatchedUpdates(executor));
        watched->reader_ = EngineTask::spawn(executor, read(watched, std::move(updates)));
        return watched;
    }

    // Returns once a transcript holds every one of `words`, once the updates ended,
    // or, so that an engine that hears nothing fails the test instead of hanging it,
    // after `bound`.
    asio::awaitable<void> untilShown(std::vector<std::string> words,
                                     std::chrono::seconds bound = std::chrono::seconds(120)) {
        words_ = std::move(words);
        if (shown() || ended_) co_return;
        wake_.expires_after(bound);
        std::error_code ignored;
        auto wait = wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_await std::move(wait);
    }

    // Every update, once they have ended.
    asio::awaitable<std::vector<DictationUpdate>> all() {
        auto ended = reader_->wait();
        co_await std::move(ended);
        co_return updates_;
    }

private:
    template <typename Executor>
    explicit WatchedUpdates(const Executor& executor) : wake_(executor) {}

    static asio::awaitable<void> read(std::shared_ptr<WatchedUpdates> self,
                                      DictationEngine::Updates updates) {
        for (;;) {
            auto next = updates.next(asio::use_awaitable);
            std::optional<DictationUpdate> update = co_await std::move(next);
            if (!update) break;
            self->updates_.push_back(std::move(*update));
            if (self->shown()) self->wake_.cancel();
        }
        self->ended_ = true;
        self->wake_.cancel();
    }

    bool shown() const {
        if (words_.empty()) return false;
        return std::any_of(updates_.begin(), updates_.end(), [&](const DictationUpdate& update) {
            const auto* transcript = std::get_if<DictationUpdate::Transcript>(&update.value);
            return transcript != nullptr && hasWords(transcript->text, words_);
        });
    }

    asio::steady_timer wake_;
    std::shared_ptr<EngineTask> reader_;
    std::vector<DictationUpdate> updates_;
    std::vector<std::string> words_;
    bool ended_ = false;
};

template <typename T>
asio::awaitable<std::vector<T>> readAll(AsyncStream<T> stream) {
    std::vector<T> values;
    for (;;) {
        auto next = stream.next(asio::use_awaitable);
        std::optional<T> value = co_await std::move(next);
        if (!value) break;
        values.push_back(std::move(*value));
    }
    co_return values;
}

template <typename Case>
std::vector<Case> updatesOf(const std::vector<DictationUpdate>& updates) {
    std::vector<Case> found;
    for (const auto& update : updates) {
        if (auto* value = std::get_if<Case>(&update.value)) found.push_back(*value);
    }
    return found;
}

// Starts `engine` and cancels it at once; the updates it gave until its stream ended.
inline asio::awaitable<std::vector<DictationUpdate>> startThenCancel(
    std::shared_ptr<DictationEngine> engine) {
    auto prepare = engine->prepare({});
    co_await std::move(prepare);
    auto start = engine->start();
    DictationEngine::Updates updates = co_await std::move(start);
    auto cancel = engine->cancel();
    co_await std::move(cancel);
    auto rest = readAll(std::move(updates));
    std::vector<DictationUpdate> all = co_await std::move(rest);
    co_return all;
}

inline asio::awaitable<void> prepareOnly(std::shared_ptr<DictationEngine> engine) {
    auto prepare = engine->prepare({});
    co_await std::move(prepare);
}

// Cancelling a listening engine ends its updates without an "ended" one and gives
// its model back; cancelling again, after the end, changes nothing.
inline void expectCancelEndsQuietly(std::shared_ptr<DictationEngine> engine) {
    auto updates = runToEnd(startThenCancel(engine));
    EXPECT_TRUE(updatesOf<DictationUpdate::Ended>(updates).empty());
    EXPECT_EQ(decodersInUse(), 0);
    runToEnd(engine->cancel());
    EXPECT_EQ(decodersInUse(), 0);
}

}  // namespace halcyra::test

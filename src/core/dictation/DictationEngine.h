#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/dictation/AsyncStream.h"
#include "core/dictation/DictationEnginePlan.h"
#include "core/dictation/DictationUpdate.h"

namespace halcyra {

// One on-device speech engine listening for one dictation session. Made by
// DictationEngines::make for a plan; the dictation bridge owns it for the session.
//
// The bridge calls `prepare` once, then `start` once, reads the updates until they end
// or the session changes, and ends the session with either `finish` (its text becomes
// the final transcript) or `cancel` (not observed further). So every engine must
// accept `cancel` at any moment after it was made: during `prepare`, during `start`,
// while its updates are read, and while a `finish` is still running (whose result is
// then ignored). `cancel` and `finish` must each tolerate the other having run.
//
// Failures of `prepare` and `start` become the session's failure through
// DictationFailure::from, so an engine that wants a particular code and sentence
// throws a DictationFailure itself.
//
// Thread affinity: the main thread: made, called and released there; its coroutines
// resume there after every wait, whatever thread the work behind them ran on.
class DictationEngine {
public:
    // Receives the share of a model installation done so far (0…1), or none while
    // that is not known yet. Called on the main thread, any number of times, only
    // while `prepare` runs.
    using Progress = std::function<void(std::optional<double> fraction)>;
    using Updates = AsyncStream<DictationUpdate>;

    // How many unread updates an engine keeps for a reader that falls behind: the
    // newest ones, since a stale level or transcript is worth nothing once a newer one
    // exists (AsyncStream::Buffering::bufferingNewest).
    static constexpr std::size_t unreadUpdates = 128;

    virtual ~DictationEngine() = default;

    // The plan this engine was made for.
    virtual const DictationEnginePlan& plan() const = 0;

    // Readies the engine for its plan: model, recognizer, microphone format. May throw.
    virtual asio::awaitable<void> prepare(Progress progress) = 0;

    // Starts capturing and recognizing; answers the updates, which end when `finish`
    // or `cancel` completes. May throw.
    virtual asio::awaitable<Updates> start() = 0;

    // Stops capturing, waits for the last results and answers the final transcript.
    // Never throws.
    virtual asio::awaitable<std::string> finish() = 0;

    // Stops capturing and drops every result. Never throws.
    virtual asio::awaitable<void> cancel() = 0;
};

}  // namespace halcyra

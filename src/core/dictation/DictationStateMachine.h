#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/dictation/DictationEvent.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/DictationPhase.h"
#include "core/dictation/DictationRequest.h"

namespace halcyra {

// Decides, for one page host, what the dictation session is doing and what must
// happen next. It performs no input or output and never waits: its owner feeds it
// one input at a time and carries out the returned effects in order. Every event
// the page sees about a session is decided here.
//
// Sessions: idle → preparing (start) → listening (engine started) → finalizing (stop
// or the listening limit) → idle (final transcript). Preparing and listening can end
// at once on stop (preparing only), cancel, failure or the page going away;
// finalizing on cancel, failure, the page going away or the final transcript. A
// start while a session is active closes that session first. Inputs that do not fit
// the phase are ignored: they change nothing and return no effects.
//
// Guarantees the owner and the page rely on:
//  - a session that ends by an orderly path ends with exactly one "idle" state event;
//    after pageGone the page sees nothing more of it;
//  - stop and cancel act only for the current session (exact text comparison);
//  - a session is finished once: stop while finalizing and a second time limit are
//    ignored;
//  - partial transcripts still arrive while finalizing, levels do not;
//  - the limit note goes only with the final event of the session the limit ended.
//
// Thread affinity: none (a value); its owner keeps it on the main thread. handle()
// may be called again while the owner performs effects of an earlier call: each
// call completes its transition before returning.
class DictationStateMachine {
public:
    // What happens to the session.
    struct Input {
        struct Start {
            DictationRequest request;
            bool operator==(const Start&) const = default;
        };
        // Progress while preparing (permission waits, model installation).
        struct Preparing {
            std::optional<std::string> detail;
            std::optional<double> progress;  // a fraction
            bool operator==(const Preparing&) const = default;
        };
        // The whole transcript so far.
        struct Partial {
            std::string text;
            bool operator==(const Partial&) const = default;
        };
        struct Level {
            double value;
            bool operator==(const Level&) const = default;
        };
        struct Stop {
            std::string session;
            bool operator==(const Stop&) const = default;
        };
        struct Cancel {
            std::string session;
            bool operator==(const Cancel&) const = default;
        };
        // The engine's final transcript.
        struct Finished {
            std::string text;
            bool operator==(const Finished&) const = default;
        };
        struct Failed {
            DictationFailure failure;
            bool operator==(const Failed&) const = default;
        };
        // The engine has started.
        struct Listening {
            bool operator==(const Listening&) const = default;
        };
        struct TimeLimit {
            bool operator==(const TimeLimit&) const = default;
        };
        // The page navigated, reloaded, closed or its content process ended.
        struct PageGone {
            bool operator==(const PageGone&) const = default;
        };

        using Case = std::variant<Start, Preparing, Partial, Level, Stop, Cancel, Finished, Failed,
                                  Listening, TimeLimit, PageGone>;

        static Input start(DictationRequest request) { return {Start{std::move(request)}}; }
        static Input preparing(std::optional<std::string> detail, std::optional<double> progress) {
            return {Preparing{std::move(detail), progress}};
        }
        static Input partial(std::string text) { return {Partial{std::move(text)}}; }
        static Input level(double value) { return {Level{value}}; }
        static Input stop(std::string session) { return {Stop{std::move(session)}}; }
        static Input cancel(std::string session) { return {Cancel{std::move(session)}}; }
        static Input finished(std::string text) { return {Finished{std::move(text)}}; }
        static Input failed(DictationFailure failure) { return {Failed{std::move(failure)}}; }
        static Input listening() { return {Listening{}}; }
        static Input timeLimit() { return {TimeLimit{}}; }
        static Input pageGone() { return {PageGone{}}; }

        bool operator==(const Input&) const = default;

        Case value;
    };

    // What the owner must do, in the order given.
    struct Effect {
        // Hand the event to the page.
        struct Send {
            DictationEvent event;
            bool operator==(const Send&) const = default;
        };
        // Start the session's preparation work.
        struct Begin {
            DictationRequest request;
            bool operator==(const Begin&) const = default;
        };
        // Ask the engine for its final transcript, to come back as `finished`.
        struct FinishCapture {
            bool operator==(const FinishCapture&) const = default;
        };
        // Cancel the preparation work and the engine, dropping all results.
        struct AbortCapture {
            bool operator==(const AbortCapture&) const = default;
        };

        using Case = std::variant<Send, Begin, FinishCapture, AbortCapture>;

        static Effect send(DictationEvent event) { return {Send{std::move(event)}}; }
        static Effect begin(DictationRequest request) { return {Begin{std::move(request)}}; }
        static Effect finishCapture() { return {FinishCapture{}}; }
        static Effect abortCapture() { return {AbortCapture{}}; }

        bool operator==(const Effect&) const = default;

        Case value;
    };

    // Idle, with no session.
    DictationStateMachine() = default;

    // Applies one input and returns the effects to perform, in order; none when the
    // input was ignored. Never fails.
    std::vector<Effect> handle(const Input& input);

    DictationPhase phase() const { return phase_; }
    // None exactly when idle.
    const std::optional<std::string>& session() const { return session_; }
    bool isActive() const { return phase_ != DictationPhase::idle; }

private:
    std::vector<Effect> on(const Input::Start& start);
    std::vector<Effect> on(const Input::Preparing& preparing);
    std::vector<Effect> on(const Input::Partial& partial);
    std::vector<Effect> on(const Input::Level& level);
    std::vector<Effect> on(const Input::Stop& stop);
    std::vector<Effect> on(const Input::Cancel& cancel);
    std::vector<Effect> on(const Input::Finished& finished);
    std::vector<Effect> on(const Input::Failed& failed);
    std::vector<Effect> on(const Input::Listening& listening);
    std::vector<Effect> on(const Input::TimeLimit& timeLimit);
    std::vector<Effect> on(const Input::PageGone& pageGone);

    bool isCurrent(const std::string& session) const;
    // A state event for the current session with the current phase.
    Effect sendPhase() const;
    // Goes idle, returning the session that ended.
    std::string endSession();

    DictationPhase phase_ = DictationPhase::idle;
    std::optional<std::string> session_;
    // Set when the listening limit moved the session to finalizing, so that its final
    // event carries the limit note.
    bool endedByLimit_ = false;
};

}  // namespace halcyra

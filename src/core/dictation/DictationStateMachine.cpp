#include "core/dictation/DictationStateMachine.h"

#include <array>
#include <string_view>

#include "core/dictation/ListeningLimit.h"

namespace halcyra {
namespace {

using Effect = DictationStateMachine::Effect;

// White space and line breaks as Unicode counts them: the space separators, the line
// and paragraph separators, tab, the C0 line breaks and NEL, each in its UTF-8 form.
// Engines pad their final text with these; the page inserts it at the caret. Matching whole
// encodings at the ends cannot cut a character in two, because each of them starts with a lead
// byte.
constexpr std::array<std::string_view, 25> kTrimmed{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

std::string trimmed(std::string_view text) {
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (const std::string_view space : kTrimmed) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return std::string(text);
}

Effect sendIdle(std::string session) {
    return Effect::send(DictationEvent::stateEvent(DictationPhase::idle, std::move(session)));
}

}  // namespace

std::vector<Effect> DictationStateMachine::handle(const Input& input) {
    return std::visit([this](const auto& value) { return on(value); }, input.value);
}

bool DictationStateMachine::isCurrent(const std::string& session) const {
    return session_ && *session_ == session;
}

Effect DictationStateMachine::sendPhase() const {
    return Effect::send(DictationEvent::stateEvent(phase_, session_.value_or("")));
}

std::string DictationStateMachine::endSession() {
    std::string ended = session_.value_or("");
    phase_ = DictationPhase::idle;
    session_.reset();
    endedByLimit_ = false;
    return ended;
}

std::vector<Effect> DictationStateMachine::on(const Input::Start& start) {
    std::vector<Effect> effects;
    if (isActive()) {
        // The old session is closed before the new one opens, so the page never sees
        // the two sessions' events interleave.
        effects.push_back(Effect::abortCapture());
        effects.push_back(sendIdle(endSession()));
    }
    phase_ = DictationPhase::preparing;
    session_ = start.request.session;
    endedByLimit_ = false;
    effects.push_back(sendPhase());
    effects.push_back(Effect::begin(start.request));
    return effects;
}

std::vector<Effect> DictationStateMachine::on(const Input::Preparing& preparing) {
    if (phase_ != DictationPhase::preparing) return {};
    return {Effect::send(
        DictationEvent::stateEvent(phase_, *session_, preparing.detail, preparing.progress))};
}

std::vector<Effect> DictationStateMachine::on(const Input::Partial& partial) {
    if (phase_ != DictationPhase::listening && phase_ != DictationPhase::finalizing) return {};
    return {Effect::send(DictationEvent::partialEvent(partial.text, *session_))};
}

std::vector<Effect> DictationStateMachine::on(const Input::Level& level) {
    // Not while finalizing: the microphone is being closed, and a meter that still
    // moves would suggest it is listening.
    if (phase_ != DictationPhase::listening) return {};
    return {Effect::send(DictationEvent::levelEvent(level.value, *session_))};
}

std::vector<Effect> DictationStateMachine::on(const Input::Stop& stop) {
    if (!isCurrent(stop.session)) return {};
    if (phase_ == DictationPhase::preparing) {
        // Nothing has been heard yet, so there is no transcript to wait for.
        return {Effect::abortCapture(), sendIdle(endSession())};
    }
    if (phase_ == DictationPhase::listening) {
        phase_ = DictationPhase::finalizing;
        return {sendPhase(), Effect::finishCapture()};
    }
    return {};
}

std::vector<Effect> DictationStateMachine::on(const Input::Cancel& cancel) {
    if (!isCurrent(cancel.session)) return {};
    return {Effect::abortCapture(), sendIdle(endSession())};
}

std::vector<Effect> DictationStateMachine::on(const Input::Finished& finished) {
    if (phase_ != DictationPhase::listening && phase_ != DictationPhase::finalizing) return {};
    std::optional<std::string> note;
    if (endedByLimit_) note = std::string(ListeningLimit::note);
    const std::string session = endSession();
    return {Effect::send(DictationEvent::finalEvent(trimmed(finished.text), session, note)),
            sendIdle(session)};
}

std::vector<Effect> DictationStateMachine::on(const Input::Failed& failed) {
    if (!isActive()) return {};
    const std::string session = endSession();
    return {Effect::abortCapture(),
            Effect::send(DictationEvent::errorEvent(failed.failure, session)), sendIdle(session)};
}

std::vector<Effect> DictationStateMachine::on(const Input::Listening&) {
    if (phase_ != DictationPhase::preparing) return {};
    phase_ = DictationPhase::listening;
    return {sendPhase()};
}

std::vector<Effect> DictationStateMachine::on(const Input::TimeLimit&) {
    if (phase_ != DictationPhase::listening) return {};
    phase_ = DictationPhase::finalizing;
    endedByLimit_ = true;
    return {sendPhase(), Effect::finishCapture()};
}

std::vector<Effect> DictationStateMachine::on(const Input::PageGone&) {
    if (!isActive()) return {};
    // No event: there is no page left to receive it.
    endSession();
    return {Effect::abortCapture()};
}

}  // namespace halcyra

/*
 * Feeds scripted inputs to a dictation state machine and checks the effects it returns, along with
 * its phase, session and active flag. The small builders below make inputs and expected effects.
 * Named input lists bring a new machine to a wanted phase, and tables of cases then apply one
 * further input and compare the outcome. Separate tests cover the limit note, the trimming of
 * final text, and every short sequence of inputs checked against a model of what the page sees. No
 * machine is shared between cases, so a case depends on nothing but its own inputs, and the order
 * of those inputs matters.
 */
#include "core/dictation/DictationStateMachine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/dictation/ListeningLimit.h"
#include "support/CaseNames.h"

namespace halcyra {

using Input = DictationStateMachine::Input;
using Effect = DictationStateMachine::Effect;

// Effects in words, so that a failed comparison shows what was returned.
static void PrintTo(const Effect& effect, std::ostream* out) {
    // The last branch takes whatever the three checks above it did not match, so an alternative
    // added to Effect would print as abortCapture until it gets a branch here. The function stands
    // outside the unnamed namespace because GoogleTest finds PrintTo through the namespace of the
    // argument's type.
    if (const auto* send = std::get_if<Effect::Send>(&effect.value)) {
        *out << "send " << send->event.json();
    } else if (const auto* begin = std::get_if<Effect::Begin>(&effect.value)) {
        *out << "begin " << begin->request.session << " (locale "
             << begin->request.locale.value_or("none") << ")";
    } else if (std::holds_alternative<Effect::FinishCapture>(effect.value)) {
        *out << "finishCapture";
    } else {
        *out << "abortCapture";
    }
}

namespace {

using test::caseName;
using test::PrintTo;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Phase = DictationPhase;

// Used both in the input and in the expected effect, so a case that carries it checks that the
// text reaches the page unchanged.
const std::string kModelDetail = "Installing the on-device speech model…";

// Leaving the locale out makes a request without one, which is different from a request with an
// empty locale.
Input start(const std::string& session, std::optional<std::string> locale = std::nullopt) {
    return Input::start(DictationRequest{session, std::move(locale)});
}

// Detail and progress are absent by default, so an expected state without them also checks that
// the machine added neither. Progress is given as the page should get it, already rounded.
Effect state(Phase phase, const std::string& session,
             std::optional<std::string> detail = std::nullopt,
             std::optional<double> progress = std::nullopt) {
    return Effect::send(DictationEvent::stateEvent(phase, session, std::move(detail), progress));
}

// Builds its request just as start() does. An expected begin("a", "de-DE") after start("a",
// "de-DE") therefore checks that session and locale are both handed on to the capture.
Effect begin(const std::string& session, std::optional<std::string> locale = std::nullopt) {
    return Effect::begin(DictationRequest{session, std::move(locale)});
}

// The text is the exact text expected, outer spaces included.
Effect partial(const std::string& text, const std::string& session) {
    return Effect::send(DictationEvent::partialEvent(text, session));
}

// Takes the value the page should receive, not the one the engine reported: an input of 0.333 is
// expected as 0.33.
Effect level(double value, const std::string& session) {
    return Effect::send(DictationEvent::levelEvent(value, session));
}

// Takes the text after trimming. The note stays absent unless the time limit ended the listening,
// so leaving it out is itself a check that no note was sent.
Effect finalText(const std::string& text, const std::string& session,
                 std::optional<std::string> note = std::nullopt) {
    return Effect::send(DictationEvent::finalEvent(text, session, std::move(note)));
}

// The failure should be the same one that went into Input::failed, so that the comparison covers
// what the machine passes on.
Effect error(const DictationFailure& failure, const std::string& session) {
    return Effect::send(DictationEvent::errorEvent(failure, session));
}

// These two effects carry no session or other data, so one value of each serves all the tables.
const Effect abortCapture = Effect::abortCapture();
const Effect finishCapture = Effect::finishCapture();

// Inputs that bring a fresh machine to each phase of session "a".
const std::vector<Input> preparingA = {start("a")};
// The order counts: a machine without a session ignores listening(), so the start has to come
// first.
const std::vector<Input> listeningA = {start("a"), Input::listening()};
// This list and the next both end in the finalizing phase. They differ in what ended the
// listening, a stop from the page here and the time limit there, and that decides whether the
// final text carries the limit note.
const std::vector<Input> finalizingA = {start("a"), Input::listening(), Input::stop("a")};
const std::vector<Input> limitedA = {start("a"), Input::listening(), Input::timeLimit()};

// Throws away the effects of the setup inputs. A mistake in a setup list therefore shows up only
// through the checks made after the next input, while the setup steps have cases of their own in
// the tables.
DictationStateMachine machineAfter(const std::vector<Input>& inputs) {
    DictationStateMachine machine;
    for (const auto& input : inputs) machine.handle(input);
    return machine;
}

// One row of a transition table: the inputs that set the scene, the one input under test, and
// everything expected afterwards. Phase and session are spelled out even where nothing should
// change, so that an ignored input is checked for side effects too.
struct TransitionCase {
    // Keep names unique within one instantiation and made of letters, digits or underscores, since
    // GoogleTest accepts nothing else in the name of a parameterised test.
    const char* name;
    // Empty for a new, idle machine.
    std::vector<Input> before;
    Input input;
    // In the order they must be returned. An empty list means that the input is to be ignored.
    std::vector<Effect> effects;
    Phase phase;
    // Absent in the rows that end idle, and the open session's identifier in the others.
    std::optional<std::string> session;
};

// Holds no state of its own, because each test builds its machine from the row it is given.
class DictationStateMachineTransition : public ::testing::TestWithParam<TransitionCase> {};

// Runs once for each row of the tables instantiated below, so a new transition needs a new row and
// no new test code.
TEST_P(DictationStateMachineTransition, ReturnsItsEffectsInOrderAndMovesToItsPhase) {
    const auto& c = GetParam();
    auto machine = machineAfter(c.before);

    // Compares number, order and content, so one effect too many fails just as a missing one does.
    // This call also makes the transition, which is why the checks of phase and session have to
    // follow it.
    EXPECT_THAT(machine.handle(c.input), ElementsAreArray(c.effects));
    EXPECT_EQ(machine.phase(), c.phase);
    EXPECT_EQ(machine.session(), c.session);
    // Derived from the expected phase rather than given in the row: the machine counts as active
    // in preparing, listening and finalizing, and not in idle.
    EXPECT_EQ(machine.isActive(), c.phase != Phase::idle);
}

// The same object goes into the input and the expected error effect, so the cases need not repeat
// the wording of the failure.
const auto microphoneDenied = DictationFailure::microphoneDenied();
// Stands for a failure with a free text of its own. The tests of the limit note and of all
// sequences use it as well.
const auto engineFailed = DictationFailure::engineFailed("the audio device went away.");

// A fresh machine has no session, so nothing but a start means anything to it.
INSTANTIATE_TEST_SUITE_P(
    FreshMachine, DictationStateMachineTransition,
    ::testing::Values(
        TransitionCase{"stopIgnored", {}, Input::stop("a"), {}, Phase::idle, std::nullopt},
        TransitionCase{"cancelIgnored", {}, Input::cancel("a"), {}, Phase::idle, std::nullopt},
        TransitionCase{"partialIgnored", {}, Input::partial("hi"), {}, Phase::idle, std::nullopt},
        TransitionCase{"levelIgnored", {}, Input::level(0.5), {}, Phase::idle, std::nullopt},
        TransitionCase{"finishedIgnored", {}, Input::finished("hi"), {}, Phase::idle, std::nullopt},
        TransitionCase{
            "failedIgnored", {}, Input::failed(microphoneDenied), {}, Phase::idle, std::nullopt},
        TransitionCase{"listeningIgnored", {}, Input::listening(), {}, Phase::idle, std::nullopt},
        TransitionCase{"timeLimitIgnored", {}, Input::timeLimit(), {}, Phase::idle, std::nullopt},
        TransitionCase{"pageGoneIgnored", {}, Input::pageGone(), {}, Phase::idle, std::nullopt},
        TransitionCase{"preparingIgnored",
                       {},
                       Input::preparing(kModelDetail, 0.5),
                       {},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"startOpensASession",
                       {},
                       start("a", "de-DE"),
                       {state(Phase::preparing, "a"), begin("a", "de-DE")},
                       Phase::preparing,
                       "a"}),
    caseName<TransitionCase>);

// A start while a session is active closes that session before opening the new one.
INSTANTIATE_TEST_SUITE_P(
    StartReplaces, DictationStateMachineTransition,
    ::testing::Values(TransitionCase{"preparingSession",
                                     preparingA,
                                     start("b"),
                                     {abortCapture, state(Phase::idle, "a"),
                                      state(Phase::preparing, "b"), begin("b")},
                                     Phase::preparing,
                                     "b"},
                      TransitionCase{"listeningSession",
                                     listeningA,
                                     start("b", "fr"),
                                     {abortCapture, state(Phase::idle, "a"),
                                      state(Phase::preparing, "b"), begin("b", "fr")},
                                     Phase::preparing,
                                     "b"},
                      TransitionCase{"finalizingSession",
                                     finalizingA,
                                     start("b"),
                                     {abortCapture, state(Phase::idle, "a"),
                                      state(Phase::preparing, "b"), begin("b")},
                                     Phase::preparing,
                                     "b"},
                      // The page may reuse its identifier; the old run still ends first.
                      TransitionCase{"sameIdentifier",
                                     listeningA,
                                     start("a"),
                                     {abortCapture, state(Phase::idle, "a"),
                                      state(Phase::preparing, "a"), begin("a")},
                                     Phase::preparing,
                                     "a"}),
    caseName<TransitionCase>);

// A progress report sends another preparing state and leaves the phase as it is. Progress is
// rounded to two decimals, so 0.4567 goes out as 0.46, and it is not capped at 1, as 1.234 going
// out as 1.23 shows. Detail and progress may each be absent without affecting the other. Once the
// machine is listening a late report is dropped, since sending it would tell the page that the
// session had gone back to preparing.
INSTANTIATE_TEST_SUITE_P(
    Progress, DictationStateMachineTransition,
    ::testing::Values(TransitionCase{"detailAndRoundedProgress",
                                     preparingA,
                                     Input::preparing(kModelDetail, 0.4567),
                                     {state(Phase::preparing, "a", kModelDetail, 0.46)},
                                     Phase::preparing,
                                     "a"},
                      TransitionCase{
                          "detailWithoutProgress",
                          preparingA,
                          Input::preparing("Waiting for Microphone permission…", std::nullopt),
                          {state(Phase::preparing, "a", "Waiting for Microphone permission…")},
                          Phase::preparing,
                          "a"},
                      TransitionCase{"progressWithoutDetail",
                                     preparingA,
                                     Input::preparing(std::nullopt, 1.234),
                                     {state(Phase::preparing, "a", std::nullopt, 1.23)},
                                     Phase::preparing,
                                     "a"},
                      TransitionCase{"ignoredWhileListening",
                                     listeningA,
                                     Input::preparing(kModelDetail, 0.5),
                                     {},
                                     Phase::listening,
                                     "a"}),
    caseName<TransitionCase>);

// Partial text passes in both listening and finalizing, because the engine may still deliver words
// after capture was told to finish. Levels pass only while listening and are rounded to two
// decimals, 0.333 becoming 0.33. While preparing, both are dropped without any effect.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, DictationStateMachineTransition,
    ::testing::Values(
        // Partial text goes out as the engine gave it; only the final text is trimmed.
        TransitionCase{"partialWhileListening",
                       listeningA,
                       Input::partial("  hello "),
                       {partial("  hello ", "a")},
                       Phase::listening,
                       "a"},
        TransitionCase{"partialWhileFinalizing",
                       finalizingA,
                       Input::partial("hello there"),
                       {partial("hello there", "a")},
                       Phase::finalizing,
                       "a"},
        TransitionCase{"partialWhilePreparingIgnored",
                       preparingA,
                       Input::partial("hello"),
                       {},
                       Phase::preparing,
                       "a"},
        TransitionCase{"levelWhileListening",
                       listeningA,
                       Input::level(0.333),
                       {level(0.33, "a")},
                       Phase::listening,
                       "a"},
        TransitionCase{"levelWhileFinalizingIgnored",
                       finalizingA,
                       Input::level(0.5),
                       {},
                       Phase::finalizing,
                       "a"},
        TransitionCase{"levelWhilePreparingIgnored",
                       preparingA,
                       Input::level(0.5),
                       {},
                       Phase::preparing,
                       "a"}),
    caseName<TransitionCase>);

// A stop depends on the phase. While preparing it aborts and goes straight to idle; while
// listening it announces finalizing and lets the capture finish, keeping the session open for the
// final text; while finalizing it does nothing. A cancel aborts in all three phases and sends no
// final text. Both must name the open session exactly, so a late request for "a" cannot end "b",
// and "ABC" does not match "abc".
INSTANTIATE_TEST_SUITE_P(StopAndCancel, DictationStateMachineTransition,
                         ::testing::Values(TransitionCase{"stopWhilePreparingEndsAtOnce",
                                                          preparingA,
                                                          Input::stop("a"),
                                                          {abortCapture, state(Phase::idle, "a")},
                                                          Phase::idle,
                                                          std::nullopt},
                                           TransitionCase{
                                               "stopWhileListeningFinalizes",
                                               listeningA,
                                               Input::stop("a"),
                                               {state(Phase::finalizing, "a"), finishCapture},
                                               Phase::finalizing,
                                               "a"},
                                           TransitionCase{"stopWhileFinalizingIgnored",
                                                          finalizingA,
                                                          Input::stop("a"),
                                                          {},
                                                          Phase::finalizing,
                                                          "a"},
                                           TransitionCase{"stopOfAnotherSessionIgnored",
                                                          {start("b"), Input::listening()},
                                                          Input::stop("a"),
                                                          {},
                                                          Phase::listening,
                                                          "b"},
                                           TransitionCase{"stopComparesCase",
                                                          {start("abc"), Input::listening()},
                                                          Input::stop("ABC"),
                                                          {},
                                                          Phase::listening,
                                                          "abc"},
                                           TransitionCase{"cancelWhilePreparing",
                                                          preparingA,
                                                          Input::cancel("a"),
                                                          {abortCapture, state(Phase::idle, "a")},
                                                          Phase::idle,
                                                          std::nullopt},
                                           TransitionCase{"cancelWhileListening",
                                                          listeningA,
                                                          Input::cancel("a"),
                                                          {abortCapture, state(Phase::idle, "a")},
                                                          Phase::idle,
                                                          std::nullopt},
                                           TransitionCase{"cancelWhileFinalizing",
                                                          finalizingA,
                                                          Input::cancel("a"),
                                                          {abortCapture, state(Phase::idle, "a")},
                                                          Phase::idle,
                                                          std::nullopt},
                                           TransitionCase{"cancelOfAnotherSessionIgnored",
                                                          listeningA,
                                                          Input::cancel("b"),
                                                          {},
                                                          Phase::listening,
                                                          "a"}),
                         caseName<TransitionCase>);

// Finished text is accepted while listening as well as finalizing, since an engine may end without
// being asked, but not while preparing. The final text or the error goes out before the idle
// state, because idle closes the session for the page. A failure aborts the capture first. When
// the page is gone the capture is aborted and nothing is sent. After the limit, "  hello world \n"
// goes out as "hello world" together with the note.
INSTANTIATE_TEST_SUITE_P(
    Ending, DictationStateMachineTransition,
    ::testing::Values(
        TransitionCase{"finishedWhileFinalizing",
                       finalizingA,
                       Input::finished("hello world"),
                       {finalText("hello world", "a"), state(Phase::idle, "a")},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"finishedWhileListening",
                       listeningA,
                       Input::finished("hello world"),
                       {finalText("hello world", "a"), state(Phase::idle, "a")},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"finishedWhilePreparingIgnored",
                       preparingA,
                       Input::finished("hello"),
                       {},
                       Phase::preparing,
                       "a"},
        TransitionCase{"finishedAfterTheLimitCarriesTheNote",
                       limitedA,
                       Input::finished("  hello world \n"),
                       {finalText("hello world", "a", std::string(ListeningLimit::note)),
                        state(Phase::idle, "a")},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"failedWhilePreparing",
                       preparingA,
                       Input::failed(microphoneDenied),
                       {abortCapture, error(microphoneDenied, "a"), state(Phase::idle, "a")},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"failedWhileListening",
                       listeningA,
                       Input::failed(engineFailed),
                       {abortCapture, error(engineFailed, "a"), state(Phase::idle, "a")},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"failedWhileFinalizing",
                       finalizingA,
                       Input::failed(engineFailed),
                       {abortCapture, error(engineFailed, "a"), state(Phase::idle, "a")},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"pageGoneWhilePreparing",
                       preparingA,
                       Input::pageGone(),
                       {abortCapture},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"pageGoneWhileListening",
                       listeningA,
                       Input::pageGone(),
                       {abortCapture},
                       Phase::idle,
                       std::nullopt},
        TransitionCase{"pageGoneWhileFinalizing",
                       finalizingA,
                       Input::pageGone(),
                       {abortCapture},
                       Phase::idle,
                       std::nullopt}),
    caseName<TransitionCase>);

// The time limit acts like a stop from the page: it announces finalizing and asks the capture to
// finish, and it does so only while listening. Whichever of stop and limit comes first wins. The
// other is then ignored, so the capture is asked to finish once. A second listening() is ignored
// as well, so the page is not told twice.
INSTANTIATE_TEST_SUITE_P(
    EngineAndLimit, DictationStateMachineTransition,
    ::testing::Values(
        TransitionCase{"listeningWhilePreparing",
                       preparingA,
                       Input::listening(),
                       {state(Phase::listening, "a")},
                       Phase::listening,
                       "a"},
        TransitionCase{
            "listeningTwiceIgnored", listeningA, Input::listening(), {}, Phase::listening, "a"},
        TransitionCase{"timeLimitWhileListening",
                       listeningA,
                       Input::timeLimit(),
                       {state(Phase::finalizing, "a"), finishCapture},
                       Phase::finalizing,
                       "a"},
        TransitionCase{
            "secondTimeLimitIgnored", limitedA, Input::timeLimit(), {}, Phase::finalizing, "a"},
        TransitionCase{"timeLimitWhileFinalizingIgnored",
                       finalizingA,
                       Input::timeLimit(),
                       {},
                       Phase::finalizing,
                       "a"},
        TransitionCase{"timeLimitWhilePreparingIgnored",
                       preparingA,
                       Input::timeLimit(),
                       {},
                       Phase::preparing,
                       "a"},
        TransitionCase{
            "stopAfterTheLimitIgnored", limitedA, Input::stop("a"), {}, Phase::finalizing, "a"}),
    caseName<TransitionCase>);

// The note belongs to the session the limit ended, not to whatever comes after it.
TEST(DictationStateMachine, LimitNoteIsNotCarriedIntoLaterSessions) {
    // Takes session "b" from preparing to its final text by way of a stop from the page, so that
    // nothing in this session gives cause for a note.
    const std::vector<Input> stopAndFinish = {Input::listening(), Input::stop("b"),
                                              Input::finished("later")};
    // Each row brings session "a" to its time limit and then differs in how "a" ends: by
    // finishing, by being replaced, by failing, or by the page going away. The note has to be
    // forgotten on each of these paths.
    struct Case {
        const char* name;
        // The row that uses limitedA leaves "a" still finalizing, so there it is the start of "b"
        // that closes it.
        std::vector<Input> before;
    } cases[] = {
        {"afterTheLimitedSessionFinished",
         {start("a"), Input::listening(), Input::timeLimit(), Input::finished("first")}},
        {"afterTheLimitedSessionWasReplaced", limitedA},
        {"afterTheLimitedSessionFailed",
         {start("a"), Input::listening(), Input::timeLimit(), Input::failed(engineFailed)}},
        {"afterThePageWentAway",
         {start("a"), Input::listening(), Input::timeLimit(), Input::pageGone()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = machineAfter(c.before);
        // The effects are not checked here, as they differ between the rows: the replaced session
        // is aborted and closed first, while the others are idle already.
        machine.handle(start("b"));
        // Overwritten on each pass, so after the loop it holds the effects of the finished input
        // alone.
        std::vector<Effect> last;
        for (const auto& input : stopAndFinish) last = machine.handle(input);
        // The expected final text is built without a note, so a note left over from "a" would make
        // the comparison fail.
        EXPECT_THAT(last, ElementsAreArray({finalText("later", "b"), state(Phase::idle, "b")}));
    }
}

// Goes through the whole machine, so the rows fix both what is trimmed and that the result is
// still sent when nothing is left of it.
TEST(DictationStateMachine, FinalTextLosesWhiteSpaceAndLineBreaksAtItsEndsOnly) {
    struct Case {
        const char* name;
        // Bytes are written as escapes to make invisible characters readable. A hex escape
        // swallows every hex digit that follows it, so a literal has to be split before a letter
        // such as "e": "\x9F" "e" is two characters, while "\x9Fe" would be read as a single
        // escape.
        std::string text;
        // An empty string here still means a final event with empty text followed by idle, not
        // silence. Trimming has to match whole encoded characters: in the lookalike row the bytes
        // E2 80 only begin a space and A0 only ends one, so both stay.
        std::string expected;
    } cases[] = {
        {"spacesAndLineFeed", "  hello world \n", "hello world"},
        {"innerSpacingKept", "\thello  \n  world\r\n", "hello  \n  world"},
        {"empty", "", ""},
        {"allAsciiSpace", " \t\r\n\v\f ", ""},
        // No-break space, ideographic space, NEL, line and paragraph separators,
        // narrow no-break and medium mathematical space.
        {"unicodeSpaces",
         "\xC2\xA0\xE3\x80\x80\xC2\x85"
         "Gr\xC3\xBC\xC3\x9F"
         "e\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
         "\xE2\x81\x9F",
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {"onlyUnicodeSpaces", "\xE2\x80\x80\xE2\x80\x8A\xE1\x9A\x80", ""},
        // A zero-width space is a format character, not white space.
        {"zeroWidthSpaceKept", "\xE2\x80\x8Bhi\xE2\x80\x8B", "\xE2\x80\x8Bhi\xE2\x80\x8B"},
        // Ends that only share bytes with a space character are not spaces.
        {"lookalikeBytesKept", "\xE2\x80hi\xA0", "\xE2\x80hi\xA0"},
        {"multibyteLettersAtTheEnds", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row, since the finished input closes the session and a second one
        // would be ignored.
        auto machine = machineAfter(listeningA);
        EXPECT_THAT(machine.handle(Input::finished(c.text)),
                    ElementsAreArray({finalText(c.expected, "a"), state(Phase::idle, "a")}));
    }
}

// Every sequence of inputs, up to a length, against what the page relies on: events
// only for an open session (opened by its "preparing" event, closed by its one "idle"
// event or silently by pageGone), sessions that never interleave, and a machine whose
// session is present exactly while it is active.
TEST(DictationStateMachine, EverySequenceKeepsSessionsApartAndClosesEachOnce) {
    // Two session identifiers are enough to produce replacements and requests that name the wrong
    // session. Failure traces print positions in this list, so inserting an entry changes what the
    // numbers in a trace mean.
    const std::vector<Input> alphabet = {start("a"),
                                         start("b"),
                                         Input::preparing(kModelDetail, 0.5),
                                         Input::partial("x"),
                                         Input::level(0.5),
                                         Input::stop("a"),
                                         Input::stop("b"),
                                         Input::cancel("a"),
                                         Input::finished("x"),
                                         Input::failed(engineFailed),
                                         Input::listening(),
                                         Input::timeLimit(),
                                         Input::pageGone()};
    // Long enough for a whole run of start, listening, stop and finished. Shorter sequences need
    // no pass of their own, because the checks run after each input and so cover every prefix.
    // With 13 inputs this gives 13^4 = 28561 sequences, and each further step multiplies that by
    // 13.
    constexpr int kLength = 4;

    // One index into the alphabet for each step, counted up like the digits of a number whose
    // first digit changes fastest.
    std::vector<std::size_t> picks(kLength, 0);
    while (true) {
        DictationStateMachine machine;
        std::optional<std::string> open;  // the session the page currently sees
        // The positions picked so far, printed on failure. For example, "0 10 5 8 " is start("a"),
        // listening, stop("a") and finished.
        std::string trace;
        for (const std::size_t pick : picks) {
            const Input& input = alphabet[pick];
            trace += std::to_string(pick) + " ";
            // Phase and session are copied before the input is handled, so that they can be
            // compared with what the machine reports afterwards.
            const auto phaseBefore = machine.phase();
            const auto sessionBefore = machine.session();
            const auto effects = machine.handle(input);
            // An ignored input must change nothing. A silent change of phase or session would
            // leave the page with a picture that no longer fits the machine. The assertions are
            // fatal, so the first broken sequence ends the test instead of being followed by
            // thousands of similar messages.
            if (effects.empty()) {
                ASSERT_EQ(machine.phase(), phaseBefore) << trace;
                ASSERT_EQ(machine.session(), sessionBefore) << trace;
            }
            for (const auto& effect : effects) {
                // Only sent events reach the page. Begin, finish and abort are directed at the
                // capture and say nothing about what the page sees.
                const auto* send = std::get_if<Effect::Send>(&effect.value);
                if (send == nullptr) continue;
                const auto& event = send->event;
                // With no session open, the next event has to be a preparing state, and it names
                // the session that is now open. Anything else would be an event for a session the
                // page was not told about.
                if (!open) {
                    ASSERT_EQ(event.state, Phase::preparing) << trace;
                    open = event.session;
                    continue;
                }
                // Replacing "a" by "b" passes because of the order within one list of effects:
                // idle for "a" clears the open session, then preparing for "b" sets it. In the
                // reverse order, the preparing event of "b" would fail here.
                ASSERT_EQ(event.session, *open) << trace;
                if (event.state == Phase::idle) open.reset();
            }
            // No idle event announces this ending, so the model is closed by hand. It comes after
            // the loop so that events returned for this input would still be checked against the
            // session that was open.
            if (std::holds_alternative<Input::PageGone>(input.value)) open.reset();
            ASSERT_EQ(machine.session().has_value(), machine.isActive()) << trace;
            // The page's view, built from events alone, has to agree with the machine after each
            // input and not just at the end of the sequence.
            ASSERT_EQ(machine.session(), open) << trace;
        }
        // Moves on to the next sequence by adding one and carrying. With 13 inputs, {12, 0, 0, 0}
        // becomes {0, 1, 0, 0}: the first index reaches 13, is set back to 0, and the next one is
        // raised.
        std::size_t position = 0;
        while (position < picks.size() && ++picks[position] == alphabet.size()) {
            picks[position++] = 0;
        }
        // The carry ran past the last index, so every index stood at its highest value and all
        // sequences have been tried.
        if (position == picks.size()) break;
    }
}

}  // namespace
}  // namespace halcyra

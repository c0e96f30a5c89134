// The dictation bridge on a real page view: sessions begun again under the same name,
// a microphone lost while listening, the listening limit without updates, and the
// settings program the page asks for.
#include "app/DictationBridge.h"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/Alerts.h"
#include "app/PageChannels.h"
#include "app/PageHost.h"
#include "core/dictation/AudioCapture.h"
#include "core/dictation/ListeningLimit.h"
#include "core/dictation/PocketSphinxEngines.h"
#include "gui/DialogDriver.h"
#include "gui/PageHostServer.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::iterateUntil;

// An engine whose updates the test writes; it records whether it was started.
class ScriptedEngine final : public DictationEngine {
public:
    explicit ScriptedEngine(DictationEnginePlan plan) : plan_(std::move(plan)) {}
    const DictationEnginePlan& plan() const override { return plan_; }
    asio::awaitable<void> prepare(Progress) override { co_return; }
    // Makes a connected pair: the bridge gets the reading end as the engine's updates, and the
    // writing end stays here for yield(), finish() and cancel(). Until this has run, those three
    // have no writer and leave the stream alone.
    asio::awaitable<Updates> start() override {
        auto made = Updates::make();
        writer_.emplace(std::move(made.second));
        co_return std::move(made.first);
    }
    // Ends the update stream and answers an empty text, so whatever a test wants heard has to go
    // through yield() beforehand.
    asio::awaitable<std::string> finish() override {
        if (writer_) writer_->finish();
        co_return std::string();
    }
    asio::awaitable<void> cancel() override {
        if (writer_) writer_->finish();
        co_return;
    }
    // An update written before start() is dropped without a word, so a test should assert
    // started() first.
    void yield(DictationUpdate update) {
        if (writer_) writer_->yield(std::move(update));
    }
    // Stays true after finish() or cancel(), because both close the writer but leave it in place.
    bool started() const { return writer_.has_value(); }

private:
    DictationEnginePlan plan_;
    std::optional<Updates::Continuation> writer_;
};

// US English through the analyzer. Planning may be held, the way a slow look at the
// models holds it, until the test lets it go on.
class ScriptedSource final : public DictationEngineSource {
public:
    // Together with the empty recognizer answers below, this leaves the analyzer as the only route
    // that offers a locale.
    bool hasAnalyzer() const override { return true; }
    asio::awaitable<AnalyzerLocales> analyzerLocales(Locale locale) override {
        if (holdPlanning) {
            // The timer lives in this coroutine's frame and takes part in its executor. `gates`
            // gets a bare pointer to it, good only while the coroutine is suspended at the wait
            // below.
            asio::steady_timer gate(co_await asio::this_coro::executor);
            gates.push_back(&gate);
            // With the latest possible expiry the wait does not run out by itself; the cancel() in
            // letPlanningGoOn() is what ends it.
            gate.expires_at(std::chrono::steady_clock::time_point::max());
            std::error_code ignored;
            // A cancelled wait completes with an error. Redirecting it into `ignored` keeps
            // co_await from throwing, so planning goes on to its normal answer.
            co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        AnalyzerLocales found;
        // Any other locale gets an empty answer, which means no analyzer locale was found for it.
        if (locale.isEquivalent(Locale("en-US"))) found.speech = Locale("en-US");
        co_return found;
    }
    asio::awaitable<std::vector<Locale>> allAnalyzerLocales() override {
        co_return std::vector<Locale>{Locale("en-US")};
    }
    std::optional<Locale> recognizerLocale(const Locale&) override { return std::nullopt; }
    std::vector<Locale> allRecognizerLocales() override { return {}; }
    std::shared_ptr<DictationEngine> makeAnalyzerEngine(const DictationEnginePlan& plan) override {
        auto engine = std::make_shared<ScriptedEngine>(plan);
        // Keeping a shared reference lets a test count the engines and write to them, whatever the
        // bridge does with its own reference.
        engines.push_back(engine);
        return engine;
    }
    std::shared_ptr<DictationEngine> makeRecognizerEngine(
        const DictationEnginePlan& plan) override {
        // Both routes end up in the same list, so engines.size() counts every engine made,
        // whichever kind was asked for.
        return makeAnalyzerEngine(plan);
    }
    // The flag falls first, so a planning that begins from now on is not held. Cancelling only
    // queues the completions; the coroutines resume later from the main loop, and by then the
    // pointers to their timers have been cleared.
    void letPlanningGoOn() {
        holdPlanning = false;
        for (auto* gate : gates) gate->cancel();
        gates.clear();
    }

    bool holdPlanning = false;
    // Not owned. Its size also tells a test how many plannings have reached the hold.
    std::vector<asio::steady_timer*> gates;
    std::vector<std::shared_ptr<ScriptedEngine>> engines;
};

// A microphone that delivers nothing until the test makes it fail.
class FailingMicrophone final : public AudioCapture {
public:
    // What the test and the microphone share. The engine's side owns the microphone, so the test
    // keeps this instead to see whether it was started and to get at its end handler. The mutex
    // guards both fields.
    struct Line {
        std::mutex mutex;
        EndHandler ended;
        bool started = false;
    };
    explicit FailingMicrophone(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    AudioFormat inputFormat() override { return AudioFormat::float32(16000, 1); }
    // The tap block is discarded, so no sound is ever delivered through it.
    void installTap(std::uint32_t, const AudioFormat&, TapBlock) override {}
    void removeTap() override {}
    void setEndHandler(EndHandler handler) override {
        std::lock_guard lock(line_->mutex);
        line_->ended = std::move(handler);
    }
    void start() override {
        std::lock_guard lock(line_->mutex);
        line_->started = true;
    }
    void stop() override {
        std::lock_guard lock(line_->mutex);
        line_->started = false;
    }

private:
    std::shared_ptr<Line> line_;
};

// Serves a small page and prepares what a PageHost needs, but leaves building the host to each
// test through makeHost(), since the tests differ in the services they pass. The page records what
// the bridge dispatches, and the helpers read it back through run().
class DictationBridgeTest : public ::testing::Test {
protected:
    // Has to come before any fixture object exists: it points HOME and the XDG folders at a
    // temporary home and calls gtk_init(), which the window made in SetUp() depends on.
    static void SetUpTestSuite() { test::gtkTestHome(); }

    void SetUp() override {
        // `speak` turns both outcomes into text: the answer as JSON, or "refused: " and the
        // message. A refused request therefore does not reject the promise, and Promise.all over
        // many requests still completes.
        app_.setPage("/", R"(<!doctype html><html><body><script>
            window.events = [];
            window.halcyraSpeech = { dispatch: (e) => window.events.push(e) };
            window.speak = (body) => window.webkit.messageHandlers.halcyraSpeech.postMessage(body)
                .then((a) => JSON.stringify(a), (e) => 'refused: ' + e.message);
            </script></body></html>)");
        context_ = webkit_web_context_new();
        session_ = webkit_network_session_new_ephemeral();
        channels_ = std::make_unique<PageChannels>(
            context_, PageChannels::Options{
                          .appUrl = Url::parse(app_.url("/")),
                          .extensionDirectory = fs::path(HALCYRA_BUILD_DIR) / "Halcyra.app" /
                                                "Contents" / "Resources" / "webext",
                      });
        window_ = std::make_unique<test::TestWindow>();
    }

    // The host goes first, as it was given the window and a plain pointer to the channels. The
    // drain lets work queued by that teardown run while the context and the session still hold
    // their references.
    void TearDown() override {
        host_.reset();
        window_.reset();
        channels_.reset();
        test::drainMainContext();
        g_object_unref(session_);
        g_object_unref(context_);
    }

    // Built afresh on each call, so a test can replace single members before makeHost(). All
    // copies share `source_`, through which the test steers planning and reaches the engines.
    DictationBridge::Services services() {
        return DictationBridge::Services{
            .logsFolder = folder_ / "logs",
            .engines = source_,
            .preferredLanguages = [] { return std::vector<std::string>{"en-US"}; },
            .currentLocale = [] { return Locale("en-US"); }};
    }

    void makeHost(DictationBridge::Services dictation) {
        PageHost::Options options{.channels = channels_.get(),
                                  .webContext = context_,
                                  .networkSession = session_,
                                  .dictation = std::move(dictation)};
        host_ = std::make_unique<PageHost>(*Url::parse(app_.url("/")), window_->get(),
                                           std::move(options));
        gtk_window_set_child(window_->get(), host_->widget());
        // `window.speak` exists only once the page's script has run, so this waits for the right
        // address and for the load to end. The address can be null before then.
        ASSERT_TRUE(iterateUntil([&] {
            const char* shown = webkit_web_view_get_uri(host_->webView());
            return shown != nullptr && shown == app_.url("/") &&
                   !webkit_web_view_is_loading(host_->webView());
        }));
    }

    // Runs `body` as an async function in the page and answers its result as text.
    std::string run(const std::string& body) {
        // Shared with the callback through a copy of its own on the heap. If the wait below gives
        // up first, a late answer still writes to live memory.
        auto result = std::make_shared<std::optional<std::string>>();
        // The text is a function body, so it may use `await` and `return`; a returned promise is
        // settled before the callback runs. The -1 says the text ends at its null character.
        webkit_web_view_call_async_javascript_function(
            host_->webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* done, gpointer data) {
                // Takes over the heap copy passed as user data, so it is freed on both ways out of
                // the callback.
                std::unique_ptr<std::shared_ptr<std::optional<std::string>>> pending(
                    static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), done, &error);
                if (value == nullptr) {
                    **pending = std::string("error: ") + error->message;
                    g_error_free(error);
                    return;
                }
                char* text = jsc_value_to_string(value);
                **pending = text;
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<std::optional<std::string>>(result));
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
        // timeout the caller gets "(no result)" to compare against.
        EXPECT_TRUE(iterateUntil([&] { return result->has_value(); }));
        return result->value_or("(no result)");
    }

    // Each call is a round trip to the page that iterates the main context, so the bridge may move
    // on while a test is looking. Text that is not JSON, such as an "error: " answer, makes the
    // parse throw.
    json events() { return json::parse(run("return JSON.stringify(window.events);")); }
    std::vector<json> eventsOfType(const std::string& type) {
        std::vector<json> found;
        for (const auto& event : events()) {
            if (event["type"] == type) found.push_back(event);
        }
        return found;
    }
    // An empty `state` accepts any event of the type. Events without a "state" field count as
    // having an empty one, so heard("state", "idle") matches only events that carry it.
    bool heard(const std::string& type, const std::string& state = "") {
        for (const auto& event : eventsOfType(type)) {
            if (state.empty() || event.value("state", "") == state) return true;
        }
        return false;
    }
    DictationBridge& bridge() { return *host_->dictation(); }

    test::TempDir folder_{"halcyra-dictation-bridge-"};
    test::PageHostServer app_;
    WebKitWebContext* context_ = nullptr;
    WebKitNetworkSession* session_ = nullptr;
    std::unique_ptr<PageChannels> channels_;
    std::unique_ptr<test::TestWindow> window_;
    std::unique_ptr<PageHost> host_;
    std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
};

// A page that starts, stops and starts again under one session name in one go gets
// one engine: the task of the first start, still planning, never passes for the
// second one's.
TEST_F(DictationBridgeTest, ASessionStartedAgainUnderItsNameRunsOneEngine) {
    makeHost(services());
    source_->holdPlanning = true;
    // The three requests leave without waiting for one another, and Promise.all keeps their order
    // in the answer. Each answer is itself JSON text, hence the escaped quotes inside the array.
    EXPECT_EQ(run("return JSON.stringify(await Promise.all(["
                  "window.speak({action: 'start', session: 's1'}),"
                  "window.speak({action: 'stop', session: 's1'}),"
                  "window.speak({action: 'start', session: 's1'})]));"),
              R"(["{\"ok\":true}","{\"ok\":true}","{\"ok\":true}"])");
    // Two gates mean that both starts are held in planning, the first one despite the stop.
    // Letting them go together gives the outdated task its chance to make an engine as well.
    ASSERT_TRUE(iterateUntil([&] { return source_->gates.size() == 2; }));
    source_->letPlanningGoOn();
    ASSERT_TRUE(iterateUntil([&] { return bridge().phase() == DictationPhase::listening; }));
    test::drainMainContext();

    ASSERT_EQ(source_->engines.size(), 1u);
    ASSERT_TRUE(source_->engines[0]->started());
    source_->engines[0]->yield(DictationUpdate::transcript("go forward"));
    ASSERT_TRUE(iterateUntil([&] { return heard("partial"); }));
    // Gives a second copy of the update, if one were sent, the chance to arrive before the
    // partials are counted.
    test::drainMainContext();
    const auto partials = eventsOfType("partial");
    ASSERT_EQ(partials.size(), 1u) << events().dump();
    EXPECT_EQ(partials[0]["text"], "go forward");
}

// A microphone that fails while listening ends the session: the page gets the error
// and then "idle", and the engine is gone.
TEST_F(DictationBridgeTest, AMicrophoneLostWhileListeningEndsTheSessionWithItsError) {
    auto line = std::make_shared<FailingMicrophone::Line>();
    auto dictation = services();
    // Here the engine comes from PocketSphinxEngines instead of the script; only the microphone is
    // the test's own, made anew by the factory around the same `line`.
    dictation.engines = PocketSphinxEngines::source(
        [line] { return std::make_unique<FailingMicrophone>(line); },
        OnDeviceTranscriber::Models{folder_ / "speech-models", SpeechModelCatalog()});
    makeHost(std::move(dictation));
    EXPECT_EQ(run("return await window.speak({action: 'start', session: 'mic'});"),
              R"({"ok":true})");
    ASSERT_TRUE(iterateUntil([&] { return bridge().phase() == DictationPhase::listening; },
                             std::chrono::seconds(60)));
    // Copied under the lock but called after its release: ending the session may call the
    // microphone's stop(), which takes the same mutex and would deadlock on this thread.
    AudioCapture::EndHandler ended;
    {
        std::lock_guard lock(line->mutex);
        ASSERT_TRUE(line->started);
        ended = line->ended;
    }
    ASSERT_TRUE(ended) << "the engine listens without hearing of the microphone's end";
    ended("Disconnected: Connection terminated");

    ASSERT_TRUE(iterateUntil([&] { return heard("state", "idle"); }));
    const auto errors = eventsOfType("error");
    ASSERT_EQ(errors.size(), 1u) << events().dump();
    EXPECT_EQ(errors[0]["session"], "mic");
    EXPECT_EQ(errors[0]["code"], "engine-failed");
    EXPECT_EQ(errors[0]["message"],
              "Dictation stopped: the microphone stopped (Disconnected: Connection terminated).");
    // The last event being "idle" shows the order: the error came before it.
    EXPECT_EQ(events().back()["state"], "idle");
    EXPECT_EQ(bridge().phase(), DictationPhase::idle);
    EXPECT_FALSE(bridge().hasEngine());
}

// The limit ends the listening by the clock, also when nothing arrives that would let
// the bridge notice it: the page gets "finalizing" and the final text with the note.
TEST_F(DictationBridgeTest, TheListeningLimitEndsASessionThatHearsNothing) {
    // The bridge's clock, moved by hand. It starts at 1000 and stands still unless the test adds
    // to it.
    double now = 1000;
    auto dictation = services();
    dictation.uptime = [&now] { return now; };
    makeHost(std::move(dictation));
    run("return await window.speak({action: 'start', session: 'quiet'});");
    ASSERT_TRUE(iterateUntil([&] { return bridge().phase() == DictationPhase::listening; }));
    // One short of the limit: the elapsed time is defaultMaximum - 1, so the session has to be
    // listening still.
    now += ListeningLimit::defaultMaximum - 1;
    test::drainMainContext();
    EXPECT_EQ(bridge().phase(), DictationPhase::listening);

    // Now the elapsed time is exactly defaultMaximum and the clock moves no further, so the
    // session has to end on reaching the limit, not only on passing it.
    now += 1;
    ASSERT_TRUE(iterateUntil([&] { return heard("final"); }));
    EXPECT_TRUE(heard("state", "finalizing"));
    EXPECT_EQ(eventsOfType("final")[0]["detail"], ListeningLimit::note);
    ASSERT_TRUE(iterateUntil([&] { return bridge().phase() == DictationPhase::idle; }));
}

// However often the page asks, one settings program runs at a time; once it is
// closed, the next request opens it again.
TEST_F(DictationBridgeTest, OneSettingsProgramAtATime) {
    // Two files are the only link to the program: it adds a line to `opened` at each start and
    // stays until `closing` exists.
    const fs::path opened = folder_ / "opened";
    const fs::path closing = folder_ / "close";
    auto dictation = services();
    // Notes each start, then stays open until the test closes it.
    dictation.settingsCommand = [&](PrivacyPane) {
        return std::vector<std::string>{"/bin/sh", "-c",
                                        "echo opened >> '" + opened.string() + "'; while [ ! -e '" +
                                            closing.string() + "' ]; do sleep 0.05; done"};
    };
    makeHost(std::move(dictation));
    // A file that does not exist yet counts as zero lines, because reading from a stream that
    // failed to open ends at once.
    const auto lines = [&] {
        std::ifstream file(opened);
        int count = 0;
        for (std::string line; std::getline(file, line);) ++count;
        return count;
    };
    const std::string askOften =
        "await Promise.all(Array.from({length: 100}, () => window.speak("
        "{action: 'openSettings', pane: 'microphone'}))); return 'asked';";
    EXPECT_EQ(run(askOften), "asked");
    // Waits until the first program has surely started, so that the second hundred requests meet
    // one that is running.
    ASSERT_TRUE(iterateUntil([&] { return lines() >= 1; }));
    EXPECT_EQ(run(askOften), "asked");
    // Time for any second program to have written its line.
    iterateUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(lines(), 1);

    test::writeFile(closing, "");
    // Closed and reaped, the program may be opened again.
    ASSERT_TRUE(iterateUntil([&] {
        // Asked again on every turn, since a request made before the first program is reaped opens
        // nothing. `closing` still exists, so the new program writes its line and leaves without
        // waiting.
        run("await window.speak({action: 'openSettings', pane: 'speech'}); return 'asked';");
        return lines() == 2;
    }));
}

// Sound settings that cannot be opened are no silent success: the person reads why in
// one alert on the page's window, naming what to open by hand, and the page's request
// fails with the same sentence.
TEST_F(DictationBridgeTest, SettingsThatCannotOpenAreToldAndFailThePage) {
    // `command` is what the settings lookup answers, with none meaning that there is no program;
    // `named` is the text that both the page's refusal and the alert must contain.
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> command;
        std::string named;
    };
    const std::string missing = (folder_ / "no-such-settings-program").string();
    const Case cases[] = {
        {"no settings program", std::nullopt, "pavucontrol"},
        {"a program that cannot start", std::vector<std::string>{missing}, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dictation = services();
        dictation.settingsCommand = [&](PrivacyPane) { return c.command; };
        makeHost(std::move(dictation));
        std::string answer;
        // A settings program an earlier test opened counts as open until it is reaped.
        ASSERT_TRUE(iterateUntil([&] {
            answer =
                run("return await window.speak({action: 'openSettings', pane: "
                    "'microphone'});");
            return answer != R"({"ok":true})";
        }));
        // Searching backwards from position 0 can only match at the very start, so this checks the
        // prefix. The "refused: " comes from the page's own script.
        EXPECT_EQ(answer.rfind(
                      "refused: " + std::string(DictationBridge::settingsFailureMessage) + ". ", 0),
                  0U)
            << answer;
        EXPECT_NE(answer.find(c.named), std::string::npos) << answer;
        // Null also when several alerts are up, so the assertion below covers there being just
        // one.
        GtkWindow* alert = test::waitForWindow(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(alert), window_->get());
        EXPECT_EQ(test::stringProperty(alert, "text"), DictationBridge::settingsFailureMessage);
        EXPECT_NE(test::stringProperty(alert, "secondary-text").find(c.named), std::string::npos);
        // The alert has to be gone before the next case, whose wait would otherwise find this one.
        test::press(test::buttonFor(alert, Alerts::firstButtonResponse));
        ASSERT_TRUE(test::waitUntilGone(GTK_TYPE_MESSAGE_DIALOG));
    }
}

}  // namespace
}  // namespace halcyra

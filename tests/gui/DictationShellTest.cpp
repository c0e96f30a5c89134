// Dictation in the running shell: the stand-in page asks the page view's dictation
// endpoint, which plans with the real PocketSphinx engines and hears no microphone here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/dictation/GstAudioCapture.h"
#include "core/dictation/PocketSphinxEngines.h"
#include "shell/ShellHarness.h"
#include "support/StalledSource.h"

namespace halcyra {
namespace {

using ::testing::HasSubstr;

using DictationShellTest = test::ShellHarness;

TEST_F(DictationShellTest, ThePagePlansWithTheOnDeviceEngineAndHearsWhyItCannotListen) {
    configure({{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}, {"LANGUAGE", ""}});
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        ASSERT_NE(view, nullptr);
        const auto status = nlohmann::json::parse(
            runInPage(view,
                      "return await window.webkit.messageHandlers.halcyraSpeech.postMessage("
                      "{action: 'status', locale: 'en-US', locales: true});"));
        EXPECT_EQ(status["available"], true) << status.dump();
        EXPECT_EQ(status["engine"], "speech-transcriber");
        EXPECT_EQ(status["locale"], "en-US");
        EXPECT_EQ(status["languages"].size(), 1u);

        // No microphone on this machine: the session ends with the page told why.
        runInPage(view,
                  "window.heard = []; const before = window.halcyraSpeech.dispatch;"
                  "window.halcyraSpeech.dispatch = (e) => { window.heard.push(e); before(e); };"
                  "return await window.webkit.messageHandlers.halcyraSpeech.postMessage("
                  "{action: 'start', session: 'shell-1', locale: 'en-US'});");
        ASSERT_TRUE(waitUntil([&] {
            return runInPage(view, "return window.heard.some(e => e.type === 'error');") == "true";
        }));
        const auto heard = nlohmann::json::parse(runInPage(view, "return window.heard;"));
        const auto error = std::find_if(heard.begin(), heard.end(),
                                        [](const auto& e) { return e["type"] == "error"; });
        ASSERT_NE(error, heard.end());
        EXPECT_EQ((*error)["session"], "shell-1");
        EXPECT_EQ(heard.back()["state"], "idle");
        std::ifstream trail(logs() / "dictation.log");
        std::stringstream text;
        text << trail.rdbuf();
        EXPECT_THAT(text.str(), HasSubstr("- start requested (locale en-US)"));
        EXPECT_THAT(text.str(), HasSubstr("shell-1 failed: "));
        app->requestQuit();
    });
}

// The longest the default main loop went without running a timer of its own, from
// construction until now.
class MainLoopStalls {
    using Clock = std::chrono::steady_clock;

public:
    MainLoopStalls() : last_(Clock::now()) {
        source_ = g_timeout_add(10, &MainLoopStalls::tick, this);
    }
    ~MainLoopStalls() { g_source_remove(source_); }
    MainLoopStalls(const MainLoopStalls&) = delete;
    MainLoopStalls& operator=(const MainLoopStalls&) = delete;

    Clock::duration longest() const { return std::max(longest_, Clock::now() - last_); }

private:
    static gboolean tick(gpointer data) {
        auto* self = static_cast<MainLoopStalls*>(data);
        const auto now = Clock::now();
        self->longest_ = std::max(self->longest_, now - self->last_);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
    }
    Clock::time_point last_;
    Clock::duration longest_{0};
    guint source_ = 0;
};

// A microphone whose opening hangs, as it does on a sound server that does not
// answer, freezes nothing: the shell's main loop runs on while the page waits, and
// the page hears "no-microphone" once the opening is given up.
TEST_F(DictationShellTest, AMicrophoneThatHangsFreezesNothingAndEndsAsNoMicrophone) {
    test::StalledSource stalled;
    // Against a shell that waits for the opening on its main thread: the test then
    // fails on the stall instead of hanging.
    stalled.releaseAfter(std::chrono::seconds(45));
    adjustContent_ = [&](ContentView::Options& content) {
        if (!content.dictation) return;
        content.dictation->engines = PocketSphinxEngines::source(
            [source = stalled.source()] { return std::make_unique<GstAudioCapture>(source); },
            OnDeviceTranscriber::Models{dataFolder() / "speech-models", SpeechModelCatalog()});
    };
    configure({{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}, {"LANGUAGE", ""}});
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        ASSERT_NE(view, nullptr);
        runInPage(view,
                  "window.heard = []; const before = window.halcyraSpeech.dispatch;"
                  "window.halcyraSpeech.dispatch = (e) => { window.heard.push(e); before(e); };"
                  "return 'ok';");
        MainLoopStalls stalls;
        const auto asked = std::chrono::steady_clock::now();
        runInPage(view,
                  "return await window.webkit.messageHandlers.halcyraSpeech.postMessage("
                  "{action: 'start', session: 'hung', locale: 'en-US'});");
        ASSERT_TRUE(waitUntil(
            [&] {
                return runInPage(view, "return window.heard.some(e => e.type === 'error');") ==
                       "true";
            },
            std::chrono::seconds(60)));
        const auto answered = std::chrono::steady_clock::now() - asked;
        // Generous bounds: the opening is given up after 10 s; the stall would be the
        // whole wait for the pipe.
        EXPECT_LT(stalls.longest(), std::chrono::seconds(3));
        EXPECT_LT(answered, std::chrono::seconds(35));

        const auto heard = nlohmann::json::parse(runInPage(view, "return window.heard;"));
        const auto error = std::find_if(heard.begin(), heard.end(),
                                        [](const auto& e) { return e["type"] == "error"; });
        ASSERT_NE(error, heard.end());
        EXPECT_EQ((*error)["session"], "hung");
        EXPECT_EQ((*error)["code"], "no-microphone");
        ASSERT_TRUE(waitUntil([&] {
            return nlohmann::json::parse(runInPage(view, "return window.heard;"))
                       .back()
                       .value("state", "") == "idle";
        }));
        app->requestQuit();
    });
}

}  // namespace
}  // namespace halcyra

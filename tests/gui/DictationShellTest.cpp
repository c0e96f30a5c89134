// Dictation in the running shell: the stand-in page asks the page view's dictation
// endpoint, which plans with the real PocketSphinx engines and hears no microphone here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/ShellHarness.h"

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

}  // namespace
}  // namespace halcyra

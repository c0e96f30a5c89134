// Uploading a build from the running shell: the real web view and page channels, the
// stand-in server receiving the file, and a page of the test's own for the page's
// failures. Dialogs are answered the way a person answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DialogDriver.h"
#include "MainLoopGaps.h"
#include "PageHostServer.h"
#include "app/Alerts.h"
#include "app/MenuBridge.h"
#include "shell/ShellHarness.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

const GType panelType = GTK_TYPE_FILE_CHOOSER_DIALOG;
const GType alertType = GTK_TYPE_MESSAGE_DIALOG;

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BuildUploadTest : public test::ShellHarness {
protected:
    BuildUploadTest() {
        adjustBridge_ = [this](MenuBridge::Services& services) {
            services.beep = [this] { ++beeps_; };
        };
    }

    // The alert the flow put up: its text, its informative text, and it answered
    // with the button answering `response`.
    struct Shown {
        std::string text;
        std::string informative;
    };
    std::optional<Shown> answerAlert(int response) {
        GtkWindow* dialog = test::waitForWindow(alertType);
        if (dialog == nullptr) return std::nullopt;
        Shown shown{test::stringProperty(dialog, "text"),
                    test::stringProperty(dialog, "secondary-text")};
        GtkButton* button = test::buttonFor(dialog, response);
        if (button == nullptr) return std::nullopt;
        test::press(button);
        if (!test::waitUntilGone(alertType)) return std::nullopt;
        return shown;
    }

    // Chooses `file` in the build panel the flow put up; none when it did not show.
    std::optional<std::string> answerPanel(const fs::path& file) {
        GtkWindow* panel = test::waitForWindow(panelType);
        if (panel == nullptr) return std::nullopt;
        const std::string title = gtk_window_get_title(panel);
        if (!test::selectInChooser(panel, file)) return std::nullopt;
        test::press(test::buttonFor(panel, GTK_RESPONSE_ACCEPT));
        if (!test::waitUntilGone(panelType)) return std::nullopt;
        return title;
    }

    std::string menuLog() const { return readFile(logs() / "menu.log"); }

    fs::path writeBuild(const std::string& name, const std::string& bytes) {
        const fs::path file = files_.path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    // The builds the stand-in server stored: file name → bytes, by target folder.
    std::vector<std::pair<std::string, std::string>> storedBuilds() const {
        std::vector<std::pair<std::string, std::string>> stored;
        std::error_code error;
        for (fs::recursive_directory_iterator it(dataFolder() / "builds", error), end;
             !error && it != end; it.increment(error)) {
            if (it->is_regular_file() &&
                it->path().parent_path().parent_path().filename() != "incoming") {
                stored.emplace_back(it->path().filename().string(), readFile(it->path()));
            }
        }
        return stored;
    }

    // The shell shows a page of the test's own, served by `server`, that has the
    // project Shop open and answers the targets request with `window.targets`.
    void useOwnPage(test::PageHostServer& server) {
        server.setPage("/", R"(<!doctype html><title>Own page</title><script>
            window.commands = [];
            window.targets = null;
            const state = { type: 'state', path: '/', project: { slug: 'shop', name: 'Shop' },
                projects: [], theme: 'system' };
            window.halcyraMenu = { run: async (cmd) => {
                if (cmd.command === 'state') return state;
                window.commands.push(cmd);
                if (cmd.command === 'buildTargets') return window.targets;
                return null;
            } };
            // The shell may ask before this script ran; the page reports on its own too.
            window.webkit.messageHandlers.halcyraMenu.postMessage(state);
            </script>)");
        configure({{"HALCYRA_DEV_URL", "http://127.0.0.1:" + std::to_string(server.port()) + "/"}});
    }

    int beeps_ = 0;
    test::TempDir files_{"halcyra-builds-"};
};

// The whole road with the stand-in application: nothing to upload to without a
// project; one fitting platform uploads straight away; a file that fits two asks
// which; an empty file fails and the page hears why; a cancelled panel ends quietly.
TEST_F(BuildUploadTest, StandInProjectReceivesTheChosenBuild) {
    configure();
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        MenuBridge& bridge = *app->bridge();
        ASSERT_TRUE(waitUntil([&] { return bridge.page.get().has_value(); }));

        // No open project: only the beep.
        ASSERT_FALSE(bridge.page.get()->project.has_value());
        bridge.uploadBuild();
        EXPECT_EQ(beeps_, 1);
        EXPECT_FALSE(bridge.uploading.get());

        bridge.openRecent(MenuProject{"shop", "Shop"});
        ASSERT_TRUE(waitUntil([&] {
            const auto& page = bridge.page.get();
            return page && page->project && page->project->slug == "shop";
        }));
        const auto pageLog = [&] {
            return runInPage(view,
                             "return window.halcyraPage.log.filter(l => l.startsWith('build "
                             "upload'));");
        };

        // One fitting platform: the panel, then the upload.
        const fs::path apk = writeBuild("Shop.apk", "android build bytes");
        bridge.perform(MenuCommand::uploadBuild);
        EXPECT_TRUE(bridge.uploading.get());
        ASSERT_NE(test::waitForWindow(panelType), nullptr);
        // A second start while the first runs only beeps.
        bridge.perform(MenuCommand::uploadBuild);
        EXPECT_EQ(beeps_, 2);
        EXPECT_EQ(answerPanel(apk),
                  "Choose a build for Shop (.aab, .apk, .app, .ipa, .zip, up to 200 MB).");
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        ASSERT_TRUE(waitUntil([&] { return pageLog().find("done") != std::string::npos; }));
        EXPECT_EQ(pageLog(), R"(["build upload started: Shop.apk","build upload done: Shop.apk"])");
        EXPECT_EQ(storedBuilds(), (std::vector<std::pair<std::string, std::string>>{
                                      {"Shop.apk", "android build bytes"}}));

        // A zip fits the iOS and the desktop platform: the person picks the second.
        const fs::path zip = writeBuild("Shop.zip", "PK desktop build");
        bridge.uploadBuild();
        ASSERT_TRUE(answerPanel(zip));
        GtkWindow* choice = test::waitForWindow(alertType);
        ASSERT_NE(choice, nullptr);
        EXPECT_EQ(test::stringProperty(choice, "text"), "Which platform is Shop.zip for?");
        auto* popUp =
            GTK_DROP_DOWN(test::descendantsOfType(GTK_WIDGET(choice), GTK_TYPE_DROP_DOWN).at(0));
        GListModel* options = gtk_drop_down_get_model(popUp);
        std::vector<std::string> labels;
        for (guint i = 0; i < g_list_model_get_n_items(options); ++i) {
            labels.emplace_back(gtk_string_list_get_string(GTK_STRING_LIST(options), i));
        }
        EXPECT_EQ(labels, (std::vector<std::string>{"Shop Phone (iOS)", "Shop Mac (desktop)"}));
        gtk_drop_down_set_selected(popUp, 1);
        test::press(test::buttonFor(choice, Alerts::firstButtonResponse));
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        ASSERT_TRUE(waitUntil([&] { return storedBuilds().size() == 2; }));
        EXPECT_THAT(
            storedBuilds(),
            IsSupersetOf({std::pair<std::string, std::string>{"Shop.zip", "PK desktop build"}}));
        EXPECT_THAT(readFile(logs() / "web.log"), HasSubstr("build Shop.zip (16 bytes) stored"));
        EXPECT_THAT(runInPage(view, "return document.body.innerText;"),
                    HasSubstr("Uploaded Shop.zip to Shop Mac (desktop)."));

        // An empty build never leaves the shell; the page hears why.
        const fs::path empty = writeBuild("Shop.aab", "");
        bridge.uploadBuild();
        ASSERT_TRUE(answerPanel(empty));
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        ASSERT_TRUE(waitUntil([&] { return pageLog().find("failed") != std::string::npos; }));
        EXPECT_THAT(menuLog(), HasSubstr("menu: upload of Shop.aab failed: Shop.aab is empty.\n"));
        EXPECT_THAT(runInPage(view, "return document.body.innerText;"),
                    HasSubstr("Could not upload Shop.aab: Shop.aab is empty."));
        EXPECT_EQ(storedBuilds().size(), 2u);

        // A cancelled panel ends the run quietly.
        bridge.uploadBuild();
        GtkWindow* panel = test::waitForWindow(panelType);
        ASSERT_NE(panel, nullptr);
        test::pressEscape(panel);
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        EXPECT_EQ(beeps_, 2);
        app->requestQuit();
    });
}

// A project with only a web platform cannot take a build; the alert offers the
// project's platform settings, which then load in the page's window.
TEST_F(BuildUploadTest, ProjectWithoutAppPlatformsOffersItsPlatformsSettings) {
    configure();
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        MenuBridge& bridge = *app->bridge();
        ASSERT_TRUE(waitUntil([&] { return bridge.page.get().has_value(); }));
        bridge.openRecent(MenuProject{"ledger", "Ledger"});
        ASSERT_TRUE(waitUntil([&] {
            const auto& page = bridge.page.get();
            return page && page->project && page->project->slug == "ledger";
        }));
        for (const int response : {Alerts::firstButtonResponse + 1, Alerts::firstButtonResponse}) {
            SCOPED_TRACE(response);
            bridge.uploadBuild();
            const auto shown = answerAlert(response);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->text, "Ledger has no iOS, Android or desktop platform");
            EXPECT_EQ(shown->informative,
                      "A build is uploaded to one of the project's app platforms. Add one in the "
                      "project's Platforms settings first.");
            ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        }
        ASSERT_TRUE(waitUntil([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string(uri).ends_with("/projects/ledger/platforms");
        }));
        app->requestQuit();
    });
}

// A page of the test's own that has a project open and answers the targets request
// as told: its failures reach the person in one alert, and a file that fits no
// platform says which platform is missing.
TEST_F(BuildUploadTest, PageAnswersThatAllowNoUploadAreShownInOneAlert) {
    test::PageHostServer server;
    useOwnPage(server);
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        MenuBridge& bridge = *app->bridge();
        ASSERT_TRUE(waitUntil([&] {
            const auto& page = bridge.page.get();
            return page && page->project;
        }));
        struct Case {
            const char* targets;  // JavaScript
            std::string text;
            std::string informative;
        };
        const Case cases[] = {
            {"null", "Could not upload a build", "The page did not answer."},
            {"({ok: false})", "Could not upload a build", "The page did not answer."},
            {"({error: 'Open a project first to upload a build.'})", "Could not upload a build",
             "Open a project first to upload a build."},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.targets);
            runInPage(view, std::string("window.targets = ") + c.targets + "; return 1;");
            bridge.uploadBuild();
            const auto shown = answerAlert(Alerts::firstButtonResponse);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->text, c.text);
            EXPECT_EQ(shown->informative, c.informative);
            ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        }
        EXPECT_EQ(runInPage(view, "return window.commands.map(c => c.command);"),
                  R"(["buildTargets","buildTargets","buildTargets"])");
        EXPECT_EQ(beeps_, 0);
        app->requestQuit();
    });
}

// Whatever the page answers to the targets request, the shell's work stays
// bounded: an answer of some 50 MB is not taken, texts made of one huge character
// are cut before a dialog shows them, and a platforms path that names another host
// loads nothing. The main loop keeps running throughout.
TEST_F(BuildUploadTest, TargetAnswersOfAnySizeOrShapeStayBounded) {
    test::PageHostServer server;
    server.setPage("/after", "<!doctype html><title>After</title>");
    useOwnPage(server);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        MenuBridge& bridge = *app->bridge();
        ASSERT_TRUE(waitUntil([&] {
            const auto& page = bridge.page.get();
            return page && page->project;
        }));
        const test::MainLoopGaps gaps;
        // "a" and 100,000 combining acute accents: one character of 200,001 bytes.
        const std::string huge = "'a' + '\\u0301'.repeat(100000)";
        std::string kept = "a";
        for (int i = 0; i < 31; ++i) kept += "\xCC\x81";

        runInPage(view,
                  "window.targets = {ok: true, targets: Array.from({length: 1000000}, (_, i) => "
                  "({id: 'p' + i, kind: 'ios', label: 'Platform ' + i}))}; return 1;");
        bridge.uploadBuild();
        auto shown = answerAlert(Alerts::firstButtonResponse);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->text, "Could not upload a build");
        EXPECT_EQ(shown->informative, "The page did not answer.");
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        EXPECT_THAT(menuLog(), HasSubstr("menu: buildTargets failed: Error: the answer is larger "
                                         "than 1048576 characters\n"));

        // An answer nested deeper than any the shell reads is none.
        runInPage(view,
                  "window.targets = {ok: true, targets: [], deep: JSON.parse('['.repeat(600) + "
                  "']'.repeat(600))}; return 1;");
        bridge.uploadBuild();
        shown = answerAlert(Alerts::firstButtonResponse);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->informative, "The page did not answer.");
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));

        runInPage(view, "window.targets = {error: 'Failed ' + " + huge + "}; return 1;");
        bridge.uploadBuild();
        shown = answerAlert(Alerts::firstButtonResponse);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->informative, "Failed " + kept);
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));

        runInPage(view,
                  "window.targets = {ok: true, targets: [{id: 'p1', kind: 'ios', label: " + huge +
                      "}, {id: 'p2', kind: 'desktop', label: " + huge + "}]}; return 1;");
        bridge.uploadBuild();
        ASSERT_TRUE(answerPanel(writeBuild("Shop.zip", "PK")));
        GtkWindow* choice = test::waitForWindow(alertType);
        ASSERT_NE(choice, nullptr);
        auto* popUp =
            GTK_DROP_DOWN(test::descendantsOfType(GTK_WIDGET(choice), GTK_TYPE_DROP_DOWN).at(0));
        GListModel* options = gtk_drop_down_get_model(popUp);
        std::vector<std::string> labels;
        for (guint i = 0; i < g_list_model_get_n_items(options); ++i) {
            labels.emplace_back(gtk_string_list_get_string(GTK_STRING_LIST(options), i));
        }
        EXPECT_EQ(labels, (std::vector<std::string>{kept + " (iOS)", kept + " (desktop)"}));
        test::press(test::buttonFor(choice, Alerts::firstButtonResponse + 1));
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));

        // "Open Platforms" with a path that names another host: nothing navigates
        // before the shell's own load of /after.
        std::vector<std::string> navigations;
        const gulong watch = g_signal_connect(
            view, "decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                    WebKitNavigationAction* action =
                        webkit_navigation_policy_decision_get_navigation_action(
                            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                    static_cast<std::vector<std::string>*>(data)->emplace_back(
                        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
                }
                return FALSE;
            }),
            &navigations);
        runInPage(view,
                  "window.targets = {ok: true, targets: [], platformsHref: "
                  "'//evil.example/steal'}; return 1;");
        bridge.uploadBuild();
        shown = answerAlert(Alerts::firstButtonResponse);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->text, "Shop has no iOS, Android or desktop platform");
        ASSERT_TRUE(waitUntil([&] { return !bridge.uploading.get(); }));
        bridge.loadInCurrent("/after");
        EXPECT_TRUE(waitUntil([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string(uri) == base + "/after" &&
                   !webkit_web_view_is_loading(view);
        }));
        g_signal_handler_disconnect(view, watch);
        EXPECT_EQ(navigations, std::vector<std::string>{base + "/after"});

        // Before the fix the large answer alone held the main thread for seconds.
        EXPECT_LT(gaps.longest(), std::chrono::seconds(3));
        app->requestQuit();
    });
}

}  // namespace
}  // namespace halcyra

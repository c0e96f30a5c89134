// Uploading a build from the running shell: the real web view and page channels, the
// stand-in server receiving the file, and a page of the test's own for the page's
// failures. Dialogs are answered the way a person answers them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DialogDriver.h"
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

}  // namespace
}  // namespace halcyra

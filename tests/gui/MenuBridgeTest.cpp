// The menu bridge in the running shell: the real web view, the page channels served
// by the web process extension, and either the stand-in page or a small page of the
// test's own (a developer address) that reports nothing until told to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "MainLoopGaps.h"
#include "MenuTestSupport.h"
#include "PageHostServer.h"
#include "app/Alerts.h"
#include "app/MenuBridge.h"
#include "core/menu/RecentProjects.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "core/shell/HelpLinks.h"
#include "shell/ShellHarness.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class MenuBridgeTest : public test::ShellHarness {
protected:
    // Posts `body` (JavaScript) on the menu channel and returns the answer or the
    // error message.
    std::string post(WebKitWebView* view, const std::string& body) {
        return runInPage(
            view,
            "return await window.webkit.messageHandlers.halcyraMenu.postMessage(" + body + ");");
    }

    std::string menuLog() const {
        std::ifstream file(logs() / "menu.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // A page of the test's own, served on another port than the shell's server;
    // its hook refuses to give its state.
    void useOwnPage() {
        server_.setPage("/", R"(<!doctype html><title>Own page</title><script>
            window.commands = [];
            window.halcyraMenu = { run: async (cmd) => {
                if (cmd.command === 'state') throw new Error('no state here');
                window.commands.push(cmd);
                return null;
            } };
            </script>)");
        server_.setPage("/settings", "<!doctype html><title>Settings</title>");
        server_.setPage("/projects/alpha", "<!doctype html><title>Alpha</title>");
        configure(
            {{"HALCYRA_DEV_URL", "http://127.0.0.1:" + std::to_string(server_.port()) + "/"}});
    }

    // Runs `steps` in the shell showing the test's own page, once the bridge has its
    // window; the application (`app_` meanwhile) quits afterwards.
    void onOwnPage(const std::function<void(WebKitWebView*, MenuBridge&)>& steps) {
        useOwnPage();
        auto app = makeApp();
        app_ = app.get();
        run(*app, [&] {
            WebKitWebView* view = waitForPage(*app);
            MenuBridge& bridge = *app->bridge();
            ASSERT_TRUE(waitUntil([&] { return bridge.hasWindow.get(); }));
            steps(view, bridge);
            app->requestQuit();
        });
        app_ = nullptr;
    }

    test::PageHostServer server_;
    HalcyraApp* app_ = nullptr;
};

TEST_F(MenuBridgeTest, WithoutAStateCommandsFallBackToTheirPathsAndAFailingHookIsLogged) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
        // A hook that throws answers none, and menu.log says what failed.
        bool answered = false;
        std::optional<nlohmann::json> answer = nlohmann::json("untouched");
        bridge.callPage({{"command", "state"}}, view, [&](std::optional<nlohmann::json> value) {
            answer = std::move(value);
            answered = true;
        });
        ASSERT_TRUE(waitUntil([&] { return answered; }));
        EXPECT_FALSE(answer.has_value());
        EXPECT_THAT(menuLog(), HasSubstr("menu: state failed: Error: no state here\n"));
        EXPECT_FALSE(bridge.page.get().has_value());

        // Search has no path to fall back to: nothing is loaded, nothing sent.
        bridge.perform(MenuCommand::search);
        bridge.perform(MenuCommand::settings);
        ASSERT_TRUE(waitUntil([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string(uri) == base + "/settings" &&
                   !webkit_web_view_is_loading(view);
        }));
        EXPECT_EQ(runInPage(view, "return document.title;"), "\"Settings\"");

        bridge.openRecent(MenuProject{"alpha", "Alpha"});
        EXPECT_TRUE(waitUntil([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string(uri) == base + "/projects/alpha";
        }));
    });
}

TEST_F(MenuBridgeTest, FoldersHandedOverBeforeTheFirstStateOpenWithIt) {
    const auto first = home_.path() / "first";
    for (const char* name : {"first", "second", "third"}) {
        std::filesystem::create_directories(home_.path() / name);
    }
    std::filesystem::create_directories(home_.path() / "Tool.app");
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
        // An application bundle alone is not a project folder.
        bridge.open({(home_.path() / "Tool.app").string()});
        EXPECT_TRUE(bridge.pendingFolders().empty());
        bridge.open({first.string(), (home_.path() / "second").string(),
                     "file://" + (home_.path() / "third").string()});
        EXPECT_EQ(bridge.pendingFolders().size(), 3u);

        EXPECT_EQ(post(view, R"({type: 'state', path: '/'})"), R"({"ok":true})");
        ASSERT_TRUE(
            waitUntil([&] { return runInPage(view, "return window.commands.length;") == "1"; }));
        EXPECT_EQ(runInPage(view, "return window.commands[0];"),
                  R"({"command":"openFolder","folder":")" + first.string() + "\"}");
        EXPECT_THAT(menuLog(), HasSubstr("menu: 3 folders opened; using " + first.string() + "\n"));
        EXPECT_TRUE(bridge.pendingFolders().empty());

        // With a state, Settings… goes to the page instead of loading its path.
        bridge.perform(MenuCommand::settings);
        ASSERT_TRUE(
            waitUntil([&] { return runInPage(view, "return window.commands.length;") == "2"; }));
        EXPECT_EQ(runInPage(view, "return window.commands[1];"), R"({"command":"settings"})");
    });
}

TEST_F(MenuBridgeTest, PageMessagesOfEveryWrongShapeGetTheirSentence) {
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
        struct Case {
            const char* body;
            const char* answer;
        };
        const Case cases[] = {
            {"{type: 'reload'}", R"({"error":"Unknown request."})"},
            {"{path: '/'}", R"({"error":"Unknown request."})"},
            {"{}", R"({"error":"Unknown request."})"},
            {"[1, 2]", R"({"error":"Unknown request."})"},
            {"'state'", R"({"error":"Unknown request."})"},
            {"null", R"({"error":"Unknown request."})"},
            {"{type: 7}", R"({"error":"Unknown request."})"},
            {"{type: 'state', path: 'settings'}", R"({"error":"Malformed state."})"},
            {"{type: 'state'}", R"({"error":"Malformed state."})"},
            {"{type: 'State', path: '/'}", R"({"error":"Unknown request."})"},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(post(view, c.body), c.answer) << c.body;
        }
        EXPECT_FALSE(bridge.page.get().has_value());

        // The same view registered again for another port: its page is no longer the
        // application's, and the state is refused.
        const auto other =
            Url::parse("http://127.0.0.1:" + std::to_string(server_.port() + 1) + "/");
        bridge.registerWebView(view, *other);
        EXPECT_EQ(post(view, "{type: 'state', path: '/'}"),
                  R"({"error":"Only the Halcyra page can use the menu bridge."})");
        EXPECT_FALSE(bridge.page.get().has_value());
    });
}

TEST_F(MenuBridgeTest, StatesDriveRecentsAndAppearanceAndRepeatsChangeNothing) {
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
        int pageChanges = 0;
        int recentChanges = 0;
        auto pageWatch = bridge.page.observe([&](const auto&) { ++pageChanges; });
        auto recentWatch = bridge.recents.observe([&](const auto&) { ++recentChanges; });

        const std::string state =
            "{type: 'state', path: '/projects/alpha', project: {slug: 'alpha', name: 'Alpha'}, "
            "projects: [{slug: 'alpha', name: 'Alpha'}, {slug: 'beta', name: 'Beta'}], "
            "theme: 'dark'}";
        EXPECT_EQ(post(view, state), R"({"ok":true})");
        EXPECT_EQ(pageChanges, 1);
        EXPECT_EQ(recentChanges, 1);
        ASSERT_TRUE(bridge.page.get().has_value());
        EXPECT_EQ(bridge.page.get()->path, "/projects/alpha");
        ASSERT_EQ(bridge.recents.get().entries().size(), 1u);
        EXPECT_EQ(bridge.recents.get().entries()[0].slug, "alpha");
        EXPECT_TRUE(defaults_.value(RecentProjects::defaultsKey).has_value());
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        EXPECT_TRUE(dark);

        // The same state again tells nobody and writes nothing.
        const int writes = defaults_.writeCount();
        EXPECT_EQ(post(view, state), R"({"ok":true})");
        EXPECT_EQ(pageChanges, 1);
        EXPECT_EQ(recentChanges, 1);
        EXPECT_EQ(defaults_.writeCount(), writes);

        // "system" gives the desktop its say again.
        EXPECT_EQ(post(view, "{type: 'state', path: '/', theme: 'system'}"), R"({"ok":true})");
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        EXPECT_FALSE(dark);

        // Clear Menu removes the stored key rather than storing an empty list.
        bridge.clearRecents();
        EXPECT_TRUE(bridge.recents.get().entries().empty());
        EXPECT_FALSE(defaults_.value(RecentProjects::defaultsKey).has_value());
    });
}

// However large a page's state, the shell does bounded work with it: a name that is
// one huge character is kept, stored and shown cut, and a state of a million projects
// is refused unread. The main loop keeps running throughout.
TEST_F(MenuBridgeTest, NoPageStateHoldsTheMainThreadOrReachesTheDefaultsUnbounded) {
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
        const test::MainLoopGaps gaps;
        // "a" and 100,000 combining acute accents: one character of 200,001 bytes.
        const std::string huge = "'a' + '\\u0301'.repeat(100000)";
        EXPECT_EQ(post(view, "{type: 'state', path: '/', project: {slug: 'huge', name: " + huge +
                                 "}, projects: [{slug: 'huge', name: " + huge + "}]}"),
                  R"({"ok":true})");
        std::string kept = "a";
        for (int i = 0; i < 31; ++i) kept += "\xCC\x81";
        ASSERT_EQ(bridge.recents.get().entries().size(), 1u);
        EXPECT_EQ(bridge.recents.get().entries()[0].name, kept);
        ASSERT_TRUE(bridge.page.get() && bridge.page.get()->project);
        EXPECT_EQ(bridge.page.get()->project->name, kept);
        EXPECT_EQ(
            defaults_.value(RecentProjects::defaultsKey),
            nlohmann::json::parse(R"({"entries":[{"slug":"huge","name":")" + kept + R"("}]})"));

        // Open Recent lays its item out with that name.
        GtkPopover* file = test::menuPopover(mainWindow(*app_), "File");
        ASSERT_NE(file, nullptr);
        gtk_popover_popup(file);
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(file)); }));
        GtkWidget* openRecent = test::menuItem(file, "Open Recent");
        ASSERT_NE(openRecent, nullptr);
        const auto nested = test::descendantsOfType(openRecent, GTK_TYPE_POPOVER);
        ASSERT_FALSE(nested.empty());
        GtkPopover* recentMenu = GTK_POPOVER(nested.front());
        gtk_popover_popup(recentMenu);
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(recentMenu)); }));
        EXPECT_NE(test::menuItem(recentMenu, kept.c_str()), nullptr);
        gtk_popover_popdown(recentMenu);
        gtk_popover_popdown(file);

        // A million projects, some 40 MB, are refused before they are read.
        EXPECT_EQ(post(view,
                       "{type: 'state', path: '/big', projects: Array.from({length: 1000000}, "
                       "(_, i) => ({slug: 'p' + i, name: 'Project ' + i}))}"),
                  R"({"error":"Unknown request."})");
        EXPECT_EQ(bridge.page.get()->path, "/");
        EXPECT_EQ(bridge.recents.get().entries().size(), 1u);

        // Before the fix each of these held the main thread for 19 to 41 seconds.
        EXPECT_LT(gaps.longest(), std::chrono::seconds(3));
    });
}

// A path loaded in a window stays on the application's origin, whoever names it:
// of these only the last one starts a navigation at all.
TEST_F(MenuBridgeTest, OnlyPathsOfTheAppOriginLoad) {
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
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
        for (const char* elsewhere :
             {"//evil.example/steal", "http://evil.example/steal", "https://127.0.0.1:1/x"}) {
            bridge.loadInCurrent(elsewhere);
        }
        bridge.loadInCurrent("/settings");
        EXPECT_TRUE(waitUntil([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string(uri) == base + "/settings" &&
                   !webkit_web_view_is_loading(view);
        }));
        g_signal_handler_disconnect(view, watch);
        EXPECT_EQ(navigations, std::vector<std::string>{base + "/settings"});
    });
}

TEST_F(MenuBridgeTest, APageViewThatGoesAwayLeavesTheMenusWithoutAPage) {
    onOwnPage([&](WebKitWebView* view, MenuBridge& bridge) {
        EXPECT_EQ(post(view, "{type: 'state', path: '/'}"), R"({"ok":true})");
        ASSERT_TRUE(bridge.page.get().has_value());

        // The window stays; its page view goes (as when the content is rebuilt).
        gtk_window_set_child(mainWindow(*app_), nullptr);
        EXPECT_TRUE(waitUntil([&] { return !bridge.hasWindow.get(); }));
        EXPECT_FALSE(bridge.page.get().has_value());
        EXPECT_FALSE(isEnabled(MenuCommand::reload, bridge.context()));
    });
}

// The Edit menu's Copy and Paste act on the page: text selected in one field reaches
// another, and each item is enabled only while the page could do it.
TEST_F(MenuBridgeTest, CopyAndPasteThroughTheEditMenuMoveTextBetweenTwoFields) {
    useOwnPage();
    server_.setPage("/", R"(<!doctype html><title>Fields</title>
        <input id="from" value="moved by the menu"> <input id="to" value="">)");
    auto app = makeApp();
    app_ = app.get();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        GtkWindow* window = mainWindow(*app);
        GtkPopover* edit = nullptr;
        ASSERT_TRUE(
            waitUntil([&] { return (edit = test::menuPopover(window, "Edit")) != nullptr; }));
        // Opens the Edit menu, waits until `title` shows `enabled`, and chooses it if so.
        const auto choose = [&](const char* title, bool enabled) {
            gtk_popover_popup(edit);
            GtkWidget* item = nullptr;
            EXPECT_TRUE(waitUntil([&] {
                item = test::menuItem(edit, title);
                return item != nullptr && gtk_widget_get_mapped(GTK_WIDGET(edit)) &&
                       gtk_widget_is_sensitive(item) == enabled;
            })) << title
                << (enabled ? " enabled" : " disabled");
            if (item != nullptr && enabled) {
                gtk_widget_activate(item);
            } else {
                gtk_popover_popdown(edit);
            }
            EXPECT_TRUE(waitUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(edit)); }));
        };

        runInPage(view, "document.getElementById('to').focus(); return 'ok';");
        choose("Copy", false);
        runInPage(view,
                  "const from = document.getElementById('from'); from.focus(); "
                  "from.select(); return 'ok';");
        choose("Copy", true);
        runInPage(view, "document.getElementById('to').focus(); return 'ok';");
        choose("Paste", true);
        EXPECT_TRUE(waitUntil([&] {
            return runInPage(view, "return document.getElementById('to').value;") ==
                   R"("moved by the menu")";
        })) << runInPage(view, "return document.getElementById('to').value;");
        app->requestQuit();
    });
    app_ = nullptr;
}

TEST_F(MenuBridgeTest, StandInPageTakesMenuCommandsAndZoomReachesEveryWindow) {
    configure();
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        MenuBridge& bridge = *app->bridge();
        // The stand-in page answers the bridge's request for its state.
        ASSERT_TRUE(waitUntil([&] { return bridge.page.get().has_value(); }));
        EXPECT_THAT(bridge.page.get()->path, StartsWith("/"));

        bridge.perform(MenuCommand::search);
        bridge.perform(MenuCommand::settings);
        bridge.perform(MenuCommand::explorations);
        ASSERT_TRUE(waitUntil([&] {
            return runInPage(view,
                             "return window.halcyraPage.log.filter(l => "
                             "l.startsWith('command ')).length;") == "3";
        }));
        EXPECT_EQ(runInPage(view,
                            "return window.halcyraPage.log.filter(l => "
                            "l.startsWith('command '));"),
                  R"(["command {\"command\":\"palette\"}","command {\"command\":\"settings\"}",)"
                  R"("command {\"command\":\"go\",\"page\":\"explore\"}"])");

        // A second window shares the zoom.
        GtkWindow* second = app->openMainWindow();
        ContentView* secondContent = ContentView::from(gtk_window_get_child(second));
        ASSERT_TRUE(waitUntil([&] { return secondContent->webView() != nullptr; }));
        WebKitWebView* secondView = secondContent->webView();
        ASSERT_TRUE(waitUntil([&] { return !webkit_web_view_is_loading(secondView); }));
        bridge.setZoom(PageZoom(2.5));
        bridge.perform(MenuCommand::zoomIn);
        EXPECT_EQ(bridge.zoom.get().value(), 3.0);
        EXPECT_EQ(webkit_web_view_get_zoom_level(view), 3.0);
        EXPECT_EQ(webkit_web_view_get_zoom_level(secondView), 3.0);
        EXPECT_EQ(defaults_.value(PageZoom::defaultsKey), nlohmann::json(3.0));
        app->requestQuit();
    });
}

}  // namespace
}  // namespace halcyra

namespace halcyra {
namespace {

// Acknowledgements: the notices file is shown selected, a folder of licences is
// opened, and without either the person is told this copy has none.
TEST(MenuBridgeAcknowledgementsTest, ShowTheFileOrTheFolderThatExists) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string revealed;
        std::string opened;
    };
    const Case cases[] = {
        {"notices file",
         {"licenses/THIRD_PARTY_NOTICES.md"},
         {},
         "licenses/THIRD_PARTY_NOTICES.md",
         ""},
        {"licences folder only", {}, {"licenses"}, "", "licenses"},
        {"notices at the top", {"THIRD_PARTY_NOTICES.md"}, {}, "THIRD_PARTY_NOTICES.md", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir resources{"halcyra-ack-"};
        for (const auto& folder : c.folders)
            std::filesystem::create_directories(resources.path() / folder);
        for (const auto& file : c.files) {
            std::filesystem::create_directories((resources.path() / file).parent_path());
            std::ofstream(resources.path() / file) << "notices\n";
        }
        testing::FakeUserDefaults defaults;
        std::string revealed;
        std::string opened;
        MenuBridge bridge(MenuBridge::Services{
            .defaults = &defaults,
            .logsFolder = resources.path() / "logs",
            .resources = resources.path(),
            .openUri =
                [&](const std::string& uri, std::function<void(bool)> done) {
                    opened = uri;
                    done(true);
                },
            .revealFile =
                [&](const std::filesystem::path& file, std::function<void(bool)> done) {
                    revealed = file.string();
                    done(true);
                }});
        bridge.showAcknowledgements();
        EXPECT_EQ(revealed, c.revealed.empty() ? "" : (resources.path() / c.revealed).string());
        EXPECT_EQ(opened,
                  c.opened.empty() ? "" : "file://" + (resources.path() / c.opened).string());
    }
}

using ::testing::HasSubstr;

// When the desktop has no application for a folder, a file or an address, the person
// is told in one alert which one, so they can open it by hand.
TEST(MenuBridgeDesktopTest, WhatTheDesktopCannotOpenIsNamedInOneAlert) {
    test::gtkTestHome();
    test::TempDir folder{"halcyra-unopened-"};
    const auto logs = folder.path() / "logs";
    const auto data = folder.path() / "data";
    const auto withFolder = folder.path() / "with-folder";
    const auto withFile = folder.path() / "with-file";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(withFolder / "licenses");
    std::filesystem::create_directories(withFile);
    std::ofstream(withFile / "THIRD_PARTY_NOTICES.md") << "notices\n";
    struct Case {
        const char* name;
        MenuCommand command;
        std::filesystem::path resources;
        std::string message;
        std::string named;
    };
    const Case cases[] = {
        {"logs folder", MenuCommand::openLogsFolder, withFolder,
         "Halcyra could not open the folder", logs.string()},
        {"data folder", MenuCommand::openDataFolder, withFolder,
         "Halcyra could not open the folder", data.string()},
        {"help", MenuCommand::help, withFolder, "Halcyra could not open the address",
         HelpLinks::help().absoluteString()},
        {"licences folder", MenuCommand::acknowledgements, withFolder,
         "Halcyra could not open the folder", (withFolder / "licenses").string()},
        {"notices file", MenuCommand::acknowledgements, withFile, "Halcyra could not show the file",
         (withFile / "THIRD_PARTY_NOTICES.md").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeUserDefaults defaults;
        int asked = 0;
        MenuBridge bridge(MenuBridge::Services{
            .defaults = &defaults,
            .logsFolder = logs,
            .dataFolder = data,
            .resources = c.resources,
            .openUri =
                [&](const std::string&, std::function<void(bool)> done) {
                    ++asked;
                    done(false);
                },
            .revealFile =
                [&](const std::filesystem::path&, std::function<void(bool)> done) {
                    ++asked;
                    done(false);
                }});
        bridge.perform(c.command);
        GtkWindow* alert = test::waitForWindow(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(test::stringProperty(alert, "text"), c.message);
        EXPECT_THAT(test::stringProperty(alert, "secondary-text"), HasSubstr(" " + c.named + "."));
        test::press(test::buttonFor(alert, Alerts::firstButtonResponse));
        ASSERT_TRUE(test::waitUntilGone(GTK_TYPE_MESSAGE_DIALOG));
    }
}

}  // namespace
}  // namespace halcyra

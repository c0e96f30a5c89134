// The application, its delegate, windows and status views, run for real inside the
// test under a virtual display: the stand-in web application from the assembled
// bundle, real web server processes, a real web view, real GTK windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "app/Alerts.h"
#include "app/BootView.h"
#include "app/FailedView.h"
#include "app/GtkCallbacks.h"
#include "app/PortNoticeView.h"
#include "app/RendererSetup.h"
#include "app/SessionBus.h"
#include "app/ShellNoticesView.h"
#include "core/supervision/ProcessFacts.h"
#include "core/supervision/ServerRecord.h"
#include "gui/DialogDriver.h"
#include "gui/shell/ShellHarness.h"
#include "support/Processes.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

constexpr const char* kPortNotice =
    "Port 31100 is in use, and Halcyra could not tell by what, so it left it alone. Halcyra "
    "is on port 31101 instead, so links and bookmarks to 127.0.0.1:31100 do not reach it.";
constexpr const char* kLocationNotice =
    "Halcyra is running from your Downloads folder. If Halcyra starts slowly or cannot open "
    "your files, quit it, move it to Applications and open it from there.";

// A web server that writes one line and then never answers its health endpoint.
constexpr const char* kSlowServer =
    "console.log('warming up the stand-in');\nsetInterval(() => {}, 1000);\n";
// A web server that fails at once the first time and, started again, never answers.
constexpr const char* kFailingOnceServer = R"js(
const fs = require('fs');
const marker = __filename + '.failed';
if (!fs.existsSync(marker)) {
  fs.writeFileSync(marker, '');
  console.log('cannot open the database');
  process.exit(3);
}
console.log('second try');
setInterval(() => {}, 1000);
)js";

// A web server that is healthy at once but takes its time over the page, whose
// background is its own green.
constexpr const char* kSlowPageServer = R"js(
const http = require('http');
const page = '<!doctype html><html style="background: rgb(20, 120, 60)">' +
  '<title>Halcyra slow page</title><body>slow page</body></html>';
http.createServer((request, response) => {
  if (request.url === '/api/health') {
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ ok: true, build: { pid: process.pid } }));
    return;
  }
  setTimeout(() => {
    response.writeHead(200, { 'content-type': 'text/html' });
    response.end(page);
  }, 1500);
}).listen(Number(process.env.PORT), '127.0.0.1');
)js";

// The colour of one pixel of a saved picture.
struct Rgb {
    int red, green, blue;
};

std::optional<Rgb> pixelAt(const std::filesystem::path& png, int x, int y) {
    GdkTexture* texture = gdk_texture_new_from_filename(png.c_str(), nullptr);
    if (texture == nullptr) return std::nullopt;
    const int width = gdk_texture_get_width(texture);
    const int height = gdk_texture_get_height(texture);
    std::optional<Rgb> found;
    if (x >= 0 && y >= 0 && x < width && y < height) {
        // GDK_MEMORY_DEFAULT: premultiplied B, G, R, A bytes on this machine; the
        // picture is opaque, so the channels are the colour.
        std::vector<guchar> pixels(static_cast<std::size_t>(width) * height * 4);
        gdk_texture_download(texture, pixels.data(), static_cast<gsize>(width) * 4);
        const guchar* pixel = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        found = Rgb{pixel[2], pixel[1], pixel[0]};
    }
    g_object_unref(texture);
    return found;
}

class AppShellTest : public test::ShellHarness {
protected:
    // A page of the test's own for HALCYRA_DEV_URL; returns its address.
    std::string writeDevPage() {
        const auto page = home_.path() / "dev-page.html";
        test::writeFile(page, "<!doctype html><title>Developer page</title><p>Developer page</p>");
        gchar* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
        std::string address(uri);
        g_free(uri);
        return address;
    }

    static void activate(HalcyraApp& app, const char* action, GVariant* parameter = nullptr) {
        g_action_group_activate_action(G_ACTION_GROUP(app.application()), action, parameter);
    }

    static std::vector<std::string> noticeTexts(GtkWindow* window) {
        std::vector<std::string> texts;
        GtkWidget* stack = findWidgetNamed(GTK_WIDGET(window), ShellNoticesView::name);
        if (stack == nullptr || !gtk_widget_get_visible(stack)) return texts;
        for (GtkWidget* banner = gtk_widget_get_first_child(stack); banner != nullptr;
             banner = gtk_widget_get_next_sibling(banner)) {
            GtkWidget* text = findWidgetNamed(banner, PortNoticeView::textName);
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(text)));
        }
        return texts;
    }

    static GtkWidget* dismissButtonFor(GtkWindow* window, const std::string& notice) {
        GtkWidget* stack = findWidgetNamed(GTK_WIDGET(window), ShellNoticesView::name);
        for (GtkWidget* banner = gtk_widget_get_first_child(stack); banner != nullptr;
             banner = gtk_widget_get_next_sibling(banner)) {
            GtkWidget* text = findWidgetNamed(banner, PortNoticeView::textName);
            if (notice == gtk_label_get_text(GTK_LABEL(text))) {
                return findWidgetNamed(banner, PortNoticeView::dismissName);
            }
        }
        return nullptr;
    }

    long count(const std::string& text) const {
        const auto texts = appLogTexts();
        return std::count(texts.begin(), texts.end(), text);
    }

    // Where screenshots go: $HALCYRA_SCREENSHOT_DIR when set, else the test's folder.
    std::filesystem::path screenshot(const std::string& name) const {
        const char* folder = std::getenv("HALCYRA_SCREENSHOT_DIR");
        return (folder != nullptr && *folder != '\0' ? std::filesystem::path(folder)
                                                     : home_.path() / "shots") /
               name;
    }

    // Saves the window and checks that the picture has the window's designed size.
    void shoot(GtkWindow* window, const std::string& name) {
        // Let the frame clock paint what the last changes asked for.
        waitUntil([] { return false; }, 700ms);
        const auto file = screenshot(name);
        ASSERT_TRUE(test::saveWindowPng(window, file)) << file;
        GdkTexture* texture = gdk_texture_new_from_filename(file.c_str(), nullptr);
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(gdk_texture_get_width(texture), 1440);
        EXPECT_EQ(gdk_texture_get_height(texture), 900);
        g_object_unref(texture);
    }
};

TEST_F(AppShellTest, CreationReportsTheLaunchAndDeclaresTheWindows) {
    const auto page = writeDevPage();
    configure({{"HALCYRA_DEV_URL", page}});
    auto app = makeApp();
    const int status = run(*app, [&] {
        GtkWindow* window = mainWindow(*app);
        ASSERT_NE(window, nullptr);
        EXPECT_STREQ(gtk_window_get_title(window), "Halcyra");
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(window, &width, &height);
        EXPECT_EQ(width, 1440);
        EXPECT_EQ(height, 900);
        gtk_widget_get_size_request(GTK_WIDGET(window), &width, &height);
        EXPECT_EQ(width, 1000);
        EXPECT_EQ(height, 700);

        // Registered for this run only, never written.
        EXPECT_THAT(defaults_.value("NSQuitAlwaysKeepsWindows"), Optional(nlohmann::json(false)));
        EXPECT_FALSE(defaults_.hasPersisted("NSQuitAlwaysKeepsWindows"));
        EXPECT_EQ(defaults_.writeCount(), 0);

        gchar** accelerators =
            gtk_application_get_accels_for_action(app->application(), "app.quit");
        ASSERT_NE(accelerators, nullptr);
        EXPECT_STREQ(accelerators[0], "<Control>q");
        g_strfreev(accelerators);

        // Any number of main windows; one keyboard-shortcuts window at most.
        activate(*app, "open-window", g_variant_new_string("main"));
        EXPECT_EQ(app->windows(HalcyraApp::mainWindowId).size(), 2u);
        activate(*app, "open-window", g_variant_new_string("keyboard-shortcuts"));
        activate(*app, "open-window", g_variant_new_string("keyboard-shortcuts"));
        auto shortcuts = app->windows(HalcyraApp::keyboardShortcutsWindowId);
        ASSERT_EQ(shortcuts.size(), 1u);
        EXPECT_STREQ(gtk_window_get_title(shortcuts.front()), "Keyboard Shortcuts");
        gtk_window_get_default_size(shortcuts.front(), &width, &height);
        EXPECT_EQ(width, 480);
        EXPECT_EQ(height, 720);
        // A further activation (a second launch without folders) makes no new window.
        g_application_activate(G_APPLICATION(app->application()));
        EXPECT_EQ(app->windows(HalcyraApp::mainWindowId).size(), 2u);
    });
    EXPECT_EQ(status, 0);
    // The launch report comes first, in the order the launch environment gives it.
    const auto texts = appLogTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "developer override HALCYRA_DEV_URL=" + page + " honoured");
    EXPECT_THAT(texts,
                Contains("data folder: " + dataFolder().string() + " (HALCYRA_HOME override)"));
}

TEST_F(AppShellTest, BootScreenShowsWebLogsLastLineCutAtItsStart) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    auto app = makeApp();
    run(*app, [&] {
        GtkWindow* window = mainWindow(*app);
        ASSERT_NE(window, nullptr);
        ASSERT_EQ(content(*app)->screen(), ContentView::Screen::boot);
        EXPECT_THAT(labelText(window, BootView::messageName),
                    Optional(std::string("Starting Halcyra…")));
        EXPECT_TRUE(waitUntil([&] {
            return labelText(window, BootView::lastLineName) ==
                   std::optional<std::string>("warming up the stand-in");
        })) << labelText(window, BootView::lastLineName).value_or("(no line)");

        // The poll follows the log: a long line shows its end, with the ellipsis first.
        const std::string longLine = "compiling " + std::string(300, 'x') + " the end";
        {
            LogFile web(logs() / "web.log");
            web.append(longLine + "\n");
        }
        ASSERT_TRUE(waitUntil(
            [&] { return labelText(window, BootView::lastLineName) == std::optional(longLine); }));
        GtkWidget* label = findWidgetNamed(GTK_WIDGET(window), BootView::lastLineName);
        EXPECT_EQ(gtk_label_get_ellipsize(GTK_LABEL(label)), PANGO_ELLIPSIZE_START);
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_width(label) > 0; }));
        EXPECT_LE(gtk_widget_get_width(label), 480);
        EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(label))));

        // A port notice shows under the boot text, without a dismiss button.
        auto& state = app->delegate()->state();
        state.portNotice.set(kPortNotice);
        EXPECT_TRUE(isShown(window, BootView::noticeName));
        GtkWidget* slot = findWidgetNamed(GTK_WIDGET(window), BootView::noticeName);
        EXPECT_EQ(findWidgetNamed(slot, PortNoticeView::dismissName), nullptr);
        EXPECT_THAT(labelText(window, PortNoticeView::textName),
                    Optional(std::string(kPortNotice)));

        // A boot message replaces the starting text while booting...
        state.bootMessage.set("Moving Halcyra to Applications…");
        EXPECT_THAT(labelText(window, BootView::messageName),
                    Optional(std::string("Moving Halcyra to Applications…")));
        shoot(window, "boot.png");
        // ...but not once the status is ready without an address.
        state.status.set(ShellStatus::ready());
        EXPECT_EQ(content(*app)->screen(), ContentView::Screen::boot);
        EXPECT_THAT(labelText(window, BootView::messageName),
                    Optional(std::string("Starting Halcyra…")));
    });
}

// The page's address comes long before the page has anything to show: the boot screen
// stays in front until the page has painted, and the window never shows it blank.
TEST_F(AppShellTest, TheBootScreenStaysInFrontOfThePageUntilThePageHasPainted) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow-page.js", kSlowPageServer)}});
    auto app = makeApp();
    run(*app, [&] {
        GtkWindow* window = mainWindow(*app);
        ASSERT_NE(window, nullptr);
        // The address is known and the page is on its way: the boot screen stays.
        ASSERT_TRUE(
            waitUntil([&] { return content(*app)->screen() == ContentView::Screen::page; }));
        WebKitWebView* view = content(*app)->webView();
        ASSERT_NE(view, nullptr);
        EXPECT_TRUE(webkit_web_view_is_loading(view));
        EXPECT_FALSE(content(*app)->pageShown());
        EXPECT_TRUE(isShown(window, BootView::name));
        EXPECT_THAT(labelText(window, BootView::messageName),
                    Optional(std::string("Starting Halcyra…")));
        const auto loading = screenshot("boot-while-the-page-loads.png");
        ASSERT_TRUE(test::saveWindowPng(window, loading));
        EXPECT_TRUE(webkit_web_view_is_loading(view));
        EXPECT_FALSE(content(*app)->pageShown());

        // The moment the boot screen goes, the window shows the page's own colour.
        ASSERT_TRUE(waitUntil([&] { return content(*app)->pageShown(); }));
        const auto shown = screenshot("page-as-first-shown.png");
        ASSERT_TRUE(test::saveWindowPng(window, shown));
        EXPECT_FALSE(webkit_web_view_is_loading(view));
        EXPECT_FALSE(isShown(window, BootView::name));
        EXPECT_EQ(content(*app)->bootView(), nullptr);
        const auto centre = pixelAt(shown, 720, 600);
        ASSERT_TRUE(centre.has_value());
        EXPECT_NEAR(centre->red, 20, 2);
        EXPECT_NEAR(centre->green, 120, 2);
        EXPECT_NEAR(centre->blue, 60, 2);
        // The boot screen, while it covered the page, was the theme's and not the page's.
        const auto covered = pixelAt(loading, 720, 600);
        ASSERT_TRUE(covered.has_value());
        EXPECT_GT(std::abs(covered->green - 120) + std::abs(covered->red - 20), 40);
    });
    EXPECT_THAT(appLogTexts(), Contains("page shown after its first paint"));
}

// The children are what a launch waits for longest: the web server starts while GTK
// still makes the first window, not after it.
TEST_F(AppShellTest, TheWebServerStartsWhileTheFirstWindowIsBeingMade) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    std::optional<bool> startedMeanwhile;
    adjustContent_ = [&](ContentView::Options&) {
        if (startedMeanwhile) return;
        // Inside the activation that makes the first window: the main loop does not
        // turn here, so nothing that waits for it can start the server.
        startedMeanwhile =
            test::eventually([&] { return !registry_.pids().empty(); }, std::chrono::seconds(60));
    };
    auto app = makeApp();
    run(*app, [&] {
        EXPECT_THAT(startedMeanwhile, Optional(true));
        EXPECT_EQ(content(*app)->screen(), ContentView::Screen::boot);
    });
}

// WebKit starts while the children do: behind the boot screen the page view has
// loaded a blank page (so its web process runs) before the server has an address.
TEST_F(AppShellTest, WhileTheServerStartsThePageViewIsReadyBehindTheBootScreen) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    auto app = makeApp();
    run(*app, [&] {
        GtkWindow* window = mainWindow(*app);
        ASSERT_NE(window, nullptr);
        GtkWidget* page = findWidgetNamed(GTK_WIDGET(window), ContentView::webViewName);
        ASSERT_NE(page, nullptr);
        auto* view = WEBKIT_WEB_VIEW(page);
        ASSERT_TRUE(waitUntil([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string(uri) == "about:blank" &&
                   !webkit_web_view_is_loading(view);
        }));
        // The server never answers: the shell is still booting, the boot screen in front.
        EXPECT_EQ(content(*app)->screen(), ContentView::Screen::boot);
        EXPECT_FALSE(app->delegate()->state().url.get().has_value());
        EXPECT_TRUE(isShown(window, BootView::name));
        EXPECT_EQ(content(*app)->webView(), nullptr);
    });
}

// The virtual display's OpenGL is Mesa's software rasterizer: there the windows draw
// with GTK's cairo renderer, which starts sooner and takes less memory.
TEST_F(AppShellTest, WhereOpenGLIsDrawnInSoftwareTheWindowsDrawWithCairo) {
    // What the person sets always stands; this test is about the shell's own choice.
    g_unsetenv("GSK_RENDERER");
    gtk_init();
    const auto facts = rendererSetup::readFacts(gdk_display_get_default());
    ASSERT_TRUE(facts.softwareGL())
        << facts.driver.value_or("(no driver)") << "; " << facts.deviceExtensions;
    auto app = makeApp();
    run(*app, [&] {
        GtkWindow* window = mainWindow(*app);
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(waitUntil([&] { return gtk_widget_get_realized(GTK_WIDGET(window)); }));
        EXPECT_STREQ(G_OBJECT_TYPE_NAME(gtk_native_get_renderer(GTK_NATIVE(window))),
                     "GskCairoRenderer");
    });
    EXPECT_THAT(appLogTexts(),
                Contains(StartsWith("renderer: cairo, since OpenGL is drawn in software here")));
}

TEST_F(AppShellTest, PageReplacesTheBootScreenOnceTheServerIsReadyAndQuitStopsIt) {
    WebKitWebView* handedOver = nullptr;
    std::string handedAddress;
    adjustContent_ = [&](ContentView::Options& content) {
        content.onWebView = [&](WebKitWebView* view, const Url& address) {
            handedOver = view;
            handedAddress = address.absoluteString();
        };
    };
    const std::string address = "http://127.0.0.1:" + std::to_string(port_);
    std::optional<std::int32_t> webPid;
    auto app = makeApp();
    const int status = run(*app, [&] {
        ASSERT_TRUE(waitUntil([&] { return content(*app)->screen() == ContentView::Screen::page; }))
            << appLogTexts().back();
        WebKitWebView* view = content(*app)->webView();
        ASSERT_NE(view, nullptr);
        // The web view is handed over once, after the content made it.
        ASSERT_TRUE(waitUntil([&] { return handedOver != nullptr; }));
        EXPECT_EQ(handedOver, view);
        EXPECT_EQ(handedAddress, address);
        ASSERT_TRUE(waitUntil([&] {
            return !webkit_web_view_is_loading(view) && webkit_web_view_get_title(view) != nullptr;
        }));
        // The stand-in page's own title, so the page itself was shown.
        EXPECT_THAT(webkit_web_view_get_title(view), HasSubstr("Halcyra"));
        EXPECT_THAT(webkit_web_view_get_uri(view), StartsWith(address + "/"));
        webPid =
            app->delegate()->supervisor() ? std::optional(registry_.pids().front()) : std::nullopt;

        activate(*app, "quit");
        EXPECT_TRUE(waitUntil([&] { return app->isQuitting(); }));
    });
    EXPECT_EQ(status, 0);
    const auto texts = appLogTexts();
    const auto reply =
        std::find(texts.begin(), texts.end(), "replying to GTK's terminate (stopped)");
    ASSERT_NE(reply, texts.end());
    EXPECT_NE(std::find(reply, texts.end(), "GTK is terminating; exit"), texts.end());
    EXPECT_FALSE(ServerRecord::read(dataFolder()).has_value());
    ASSERT_TRUE(webPid.has_value());
    EXPECT_FALSE(ProcessInspector::facts(*webPid).has_value());
    EXPECT_THAT(registry_.pids(), IsEmpty());
    EXPECT_TRUE(gate_->isClaimed());
    EXPECT_THAT(exits_->snapshot(), IsEmpty());
}

TEST_F(AppShellTest, NoticesStackOverThePageInOrderAndEachDismissesItsOwn) {
    auto app = makeApp();
    run(*app, [&] {
        ASSERT_TRUE(
            waitUntil([&] { return content(*app)->screen() == ContentView::Screen::page; }));
        GtkWindow* window = mainWindow(*app);
        auto& state = app->delegate()->state();
        // The honoured overrides of the test's launch are the override notice.
        const auto overrideNotice = state.overrideNotice.get();
        ASSERT_TRUE(overrideNotice.has_value());
        EXPECT_THAT(*overrideNotice,
                    StartsWith("Developer override: Halcyra uses the data folder"));
        state.locationNotice.set(kLocationNotice);
        state.portNotice.set(kPortNotice);
        EXPECT_THAT(noticeTexts(window),
                    ElementsAre(kPortNotice, *overrideNotice, kLocationNotice));

        WebKitWebView* view = content(*app)->webView();
        waitUntil([&] { return !webkit_web_view_is_loading(view); });
        shoot(window, "page-with-notices.png");

        // Dismissing the middle one leaves the other two in order.
        GtkWidget* dismiss = dismissButtonFor(window, *overrideNotice);
        ASSERT_NE(dismiss, nullptr);
        g_signal_emit_by_name(dismiss, "clicked");
        EXPECT_FALSE(state.overrideNotice.get().has_value());
        EXPECT_THAT(noticeTexts(window), ElementsAre(kPortNotice, kLocationNotice));
        g_signal_emit_by_name(dismissButtonFor(window, kPortNotice), "clicked");
        g_signal_emit_by_name(dismissButtonFor(window, kLocationNotice), "clicked");
        EXPECT_FALSE(isShown(window, ShellNoticesView::name));
        // The page stayed through all of it.
        EXPECT_EQ(content(*app)->webView(), view);
    });
}

TEST_F(AppShellTest, FailingServerShowsTheFailureScreenAndRetryStartsAfresh) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("fail.js", kFailingOnceServer)}});
    std::vector<std::filesystem::path> revealed;
    adjustDiagnostics_ = [&](DiagnosticsExport::Services& services) {
        services.reveal = [&](const std::filesystem::path& file) { revealed.push_back(file); };
        services.settings.temporaryFolder = home_.path();
        services.settings.xcrun = home_.path() / "no-xcrun";
        services.settings.adbCandidates = std::vector<std::filesystem::path>{};
    };
    std::vector<std::string> opened;
    adjustContent_ = [&](ContentView::Options& content) {
        content.openUri = [&](const std::string& uri) { opened.push_back(uri); };
    };
    auto app = makeApp();
    run(*app, [&] {
        ASSERT_TRUE(
            waitUntil([&] { return content(*app)->screen() == ContentView::Screen::failed; }));
        GtkWindow* window = mainWindow(*app);
        EXPECT_THAT(labelText(window, FailedView::reasonName),
                    Optional(std::string(
                        "web server exited unexpectedly with status 3 — see logs/web.log")));
        // Retry, the window's default button, has the focus when the screen appears.
        EXPECT_TRUE(
            gtk_widget_has_focus(findWidgetNamed(GTK_WIDGET(window), FailedView::retryName)));

        // Export Diagnostics… writes the archive where the save dialog says.
        GtkWidget* exportButton = findWidgetNamed(GTK_WIDGET(window), FailedView::exportName);
        ASSERT_NE(exportButton, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(exportButton)), "Export Diagnostics…");
        EXPECT_TRUE(gtk_widget_get_sensitive(exportButton));
        g_signal_emit_by_name(exportButton, "clicked");
        GtkWindow* saveDialog = test::waitForWindow(GTK_TYPE_FILE_CHOOSER_DIALOG);
        ASSERT_NE(saveDialog, nullptr);
        const auto archive = home_.path() / "failure-diagnostics.zip";
        ASSERT_TRUE(test::answerSaveDialog(saveDialog, archive));
        // The build starts once the dialog has answered; the reveal ends it.
        ASSERT_TRUE(waitUntil([&] { return !revealed.empty() && !app->diagnostics()->isBusy(); }));
        EXPECT_TRUE(std::filesystem::exists(archive));
        EXPECT_EQ(revealed, std::vector<std::filesystem::path>{archive});

        g_signal_emit_by_name(findWidgetNamed(GTK_WIDGET(window), FailedView::showLogName),
                              "clicked");
        gchar* webLog = g_filename_to_uri((logs() / "web.log").c_str(), nullptr, nullptr);
        EXPECT_THAT(opened, ElementsAre(std::string(webLog)));
        g_free(webLog);

        auto& state = app->delegate()->state();
        state.portNotice.set(kPortNotice);
        EXPECT_TRUE(isShown(window, FailedView::noticeName));
        EXPECT_EQ(findWidgetNamed(findWidgetNamed(GTK_WIDGET(window), FailedView::noticeName),
                                  PortNoticeView::dismissName),
                  nullptr);
        shoot(window, "failure.png");
        state.bootMessage.set("Restarting…");
        const auto failed = app->delegate()->supervisor();

        // Return presses Retry, the window's default button.
        GtkWidget* retry = gtk_window_get_default_widget(window);
        ASSERT_NE(retry, nullptr);
        EXPECT_STREQ(gtk_widget_get_name(retry), FailedView::retryName);
        g_signal_emit_by_name(window, "activate-default");
        // The boot screen as it first appears (a button press completes on a later turn).
        std::optional<std::string> firstLastLine;
        ASSERT_TRUE(waitUntil([&] {
            if (content(*app)->screen() != ContentView::Screen::boot) return false;
            firstLastLine = labelText(window, BootView::lastLineName);
            return true;
        }));
        EXPECT_EQ(state.status.get(), ShellStatus::booting());
        EXPECT_FALSE(state.portNotice.get().has_value());
        EXPECT_FALSE(state.bootMessage.get().has_value());
        EXPECT_THAT(labelText(window, BootView::messageName),
                    Optional(std::string("Starting Halcyra…")));
        EXPECT_FALSE(isShown(window, BootView::noticeName));
        // The new boot screen reads the log afresh, and keeps following it.
        EXPECT_THAT(firstLastLine, Optional(std::string("cannot open the database")));
        EXPECT_NE(app->delegate()->supervisor(), failed);
        EXPECT_TRUE(waitUntil([&] {
            return labelText(window, BootView::lastLineName) ==
                   std::optional<std::string>("second try");
        }));
    });
    // The failed launch was stopped before the new one started.
    const auto texts = appLogTexts();
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].rfind("app pid ", 0) == 0) starts.push_back(i);
    }
    ASSERT_EQ(starts.size(), 2u);
    const auto stopped =
        std::find(texts.begin() + static_cast<long>(starts[0]), texts.end(), "stopped");
    ASSERT_NE(stopped, texts.end());
    EXPECT_LT(static_cast<std::size_t>(stopped - texts.begin()), starts[1]);
}

TEST_F(AppShellTest, QuitChosenTwiceWhileBootingRepliesOnce) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    auto app = makeApp();
    std::int32_t webPid = 0;
    const int status = run(*app, [&] {
        ASSERT_TRUE(waitUntil([&] { return registry_.pids().size() == 1; }));
        webPid = registry_.pids().front();
        activate(*app, "quit");
        activate(*app, "quit");
        EXPECT_TRUE(app->delegate()->isTerminating());
        EXPECT_TRUE(waitUntil([&] { return app->isQuitting(); }));
    });
    EXPECT_EQ(status, 0);
    const auto texts = appLogTexts();
    EXPECT_EQ(count("replying to GTK's terminate (stopped)"), 1);
    EXPECT_THAT(texts, Contains(StartsWith("quit: quit requested; stopping the children")));
    EXPECT_THAT(texts, Contains(StartsWith("quit: quit requested again (request 2")));
    EXPECT_EQ(count("GTK is terminating; exit"), 1);
    EXPECT_EQ(texts.back(), "GTK is terminating; exit");
    EXPECT_FALSE(ProcessInspector::facts(webPid).has_value());
    EXPECT_THAT(exits_->snapshot(), IsEmpty());
}

// Once a quit has begun nothing starts any more: a start asked for afterwards (Retry,
// or the launch's own start arriving late) does nothing at all.
TEST_F(AppShellTest, AStartAskedForAfterASignalQuitStartsNothing) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    auto app = makeApp();
    run(*app, [&] {
        ASSERT_TRUE(waitUntil([&] { return registry_.pids().size() == 1; }));
        const auto launched = app->delegate()->supervisor();
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return appLogHas("SIGTERM: stopped; exiting"); }));
        app->delegate()->start();
        EXPECT_EQ(app->delegate()->supervisor(), launched);
        EXPECT_TRUE(waitUntil([&] { return !exits_->snapshot().empty(); }));
    });
    const auto texts = appLogTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& text) { return text.starts_with("app pid "); }),
              1);
    EXPECT_THAT(registry_.pids(), IsEmpty());
    EXPECT_THAT(exits_->snapshot(), ElementsAre(0));
}

// A start asked for just before a quit (Retry while the previous launch still runs):
// the quit stops the launch being replaced as well as its replacement, without
// waiting for the main thread, and the replacement never starts.
TEST_F(AppShellTest, AQuitStopsALaunchBeingReplacedAndItsReplacementNeverStarts) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    auto app = makeApp();
    run(*app, [&] {
        ASSERT_TRUE(waitUntil([&] { return registry_.pids().size() == 1; }));
        const auto web = ProcessInspector::facts(registry_.pids().front());
        ASSERT_TRUE(web.has_value());
        // The replacement goes on in a main-loop task, which waits while this step runs.
        app->delegate()->start();
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(test::eventually([&] { return appLogHas("SIGTERM: stopped; exiting"); },
                                     std::chrono::seconds(60)));
        EXPECT_FALSE(ProcessInspector::isSameLiveProcess(web->pid, web->startTime));
        EXPECT_TRUE(waitUntil([&] { return !exits_->snapshot().empty(); }));
    });
    const auto texts = appLogTexts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& text) { return text.starts_with("app pid "); }),
              1);
    EXPECT_THAT(registry_.pids(), IsEmpty());
    EXPECT_THAT(exits_->snapshot(), ElementsAre(0));
}

TEST_F(AppShellTest, SessionEndGoesThroughTheQuitHandOff) {
    configure({{"HALCYRA_WEB_SERVER_JS", writeServerScript("slow.js", kSlowServer)}});
    auto app = makeApp();
    run(*app, [&] {
        ASSERT_TRUE(waitUntil([&] { return registry_.pids().size() == 1; }));
        g_signal_emit_by_name(app->application(), "query-end");
        EXPECT_TRUE(waitUntil([&] { return app->isQuitting(); }));
    });
    EXPECT_EQ(count("replying to GTK's terminate (stopped)"), 1);
    EXPECT_THAT(appLogTexts(), Contains(StartsWith("quit: quit requested;")));
    EXPECT_THAT(registry_.pids(), IsEmpty());
}

TEST_F(AppShellTest, QuitWithADeveloperAddressTerminatesAtOnce) {
    const auto page = writeDevPage();
    configure({{"HALCYRA_DEV_URL", page}});
    auto app = makeApp();
    const int status = run(*app, [&] {
        // Straight to the page: no boot screen, no supervisor, no child.
        ASSERT_EQ(content(*app)->screen(), ContentView::Screen::page);
        WebKitWebView* view = content(*app)->webView();
        ASSERT_TRUE(waitUntil([&] { return !webkit_web_view_is_loading(view); }));
        EXPECT_STREQ(webkit_web_view_get_uri(view), page.c_str());
        EXPECT_EQ(app->delegate()->supervisor(), nullptr);
        EXPECT_THAT(noticeTexts(mainWindow(*app)),
                    ElementsAre("Developer override: Halcyra shows " + page +
                                " (HALCYRA_DEV_URL) and starts nothing of its own."));
        activate(*app, "quit");
        EXPECT_TRUE(app->isQuitting());
    });
    EXPECT_EQ(status, 0);
    const auto texts = appLogTexts();
    EXPECT_EQ(texts.back(), "GTK is terminating; exit");
    EXPECT_THAT(texts, Not(Contains(StartsWith("quit:"))));
    EXPECT_THAT(texts, Not(Contains(StartsWith("replying"))));
    EXPECT_THAT(texts, Not(Contains(StartsWith("app pid"))));
    // The boot screen never polled (it would have created web.log).
    EXPECT_FALSE(std::filesystem::exists(logs() / "web.log"));
    EXPECT_THAT(exits_->snapshot(), IsEmpty());
}

TEST_F(AppShellTest, ClosingTheLastWindowQuits) {
    configure({{"HALCYRA_DEV_URL", writeDevPage()}});
    auto app = makeApp();
    run(*app, [&] {
        activate(*app, "open-window", g_variant_new_string("main"));
        auto windows = app->windows(HalcyraApp::mainWindowId);
        ASSERT_EQ(windows.size(), 2u);
        gtk_window_close(windows[0]);
        ASSERT_TRUE(waitUntil([&] { return app->windows(HalcyraApp::mainWindowId).size() == 1; }));
        EXPECT_FALSE(app->isQuitting());
        gtk_window_close(windows[1]);
        EXPECT_TRUE(waitUntil([&] { return app->isQuitting(); }));
    });
    EXPECT_EQ(appLogTexts().back(), "GTK is terminating; exit");
}

TEST_F(AppShellTest, WithoutASessionBusTheShellRunsAsANonUniqueInstance) {
    g_setenv("DBUS_SESSION_BUS_ADDRESS",
             ("unix:path=" + (home_.path() / "no-bus").string()).c_str(), TRUE);
    g_unsetenv("XDG_RUNTIME_DIR");
    EXPECT_FALSE(SessionBus::reachable());
    configure({{"HALCYRA_DEV_URL", writeDevPage()}});
    auto app = makeApp(std::nullopt);
    EXPECT_TRUE(g_application_get_flags(G_APPLICATION(app->application())) &
                G_APPLICATION_NON_UNIQUE);
    const int status = run(*app, [&] {
        EXPECT_NE(mainWindow(*app), nullptr);
        activate(*app, "quit");
        EXPECT_TRUE(app->isQuitting());
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(appLogTexts().back(), "GTK is terminating; exit");
}

// The desktop's accessibility bus of the test's own (at-spi's configuration, whose
// registry starts on demand), advertised on the test's display as at-spi does for X
// sessions: in the root window's AT_SPI_BUS property, which GTK reads when it has no
// session bus to ask.
class AdvertisedAccessibilityBus {
public:
    explicit AdvertisedAccessibilityBus(const std::filesystem::path& socket)
        : address_("unix:path=" + socket.string()) {
        // The display stays open from here on: the X server forgets the properties of
        // its root window when its last client leaves, as xprop does once it set one.
        gtk_init();
        pid_ = guard_.add(test::startProcess(
            {"dbus-daemon", "--config-file=/usr/share/defaults/at-spi2/accessibility.conf",
             "--nofork", "--nopidfile", "--address=" + address_}));
        ready_ = test::eventually([&] { return std::filesystem::exists(socket); }) &&
                 xprop({"-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", address_});
        if (ready_) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            ready_ = connection_ != nullptr;
        }
    }
    ~AdvertisedAccessibilityBus() {
        xprop({"-remove", "AT_SPI_BUS"});
        if (connection_ != nullptr) g_object_unref(connection_);
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool ready() const { return ready_; }

    // The objects an accessible lists as its children, as (bus name, object path): the
    // registry's are the applications. The main thread keeps running meanwhile, since
    // it answers for the shell; none when no answer came.
    using Children = std::vector<std::pair<std::string, std::string>>;
    std::optional<Children> children(const std::string& name,
                                     const std::string& path = "/org/a11y/atspi/accessible/root") {
        struct Call {
            bool done = false;
            std::optional<Children> answer;
        };
        auto call = std::make_shared<Call>();
        g_dbus_connection_call(
            connection_, name.c_str(), path.c_str(), "org.a11y.atspi.Accessible", "GetChildren",
            nullptr, G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                const std::unique_ptr<std::shared_ptr<Call>> held(
                    static_cast<std::shared_ptr<Call>*>(data));
                Call& pending = **held;
                pending.done = true;
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (reply == nullptr) return;
                Children children;
                GVariantIter* iter = nullptr;
                const char* childName = nullptr;
                const char* childPath = nullptr;
                g_variant_get(reply, "(a(so))", &iter);
                while (g_variant_iter_next(iter, "(&s&o)", &childName, &childPath)) {
                    children.emplace_back(childName, childPath);
                }
                g_variant_iter_free(iter);
                g_variant_unref(reply);
                pending.answer = std::move(children);
            },
            new std::shared_ptr<Call>(call));
        test::iterateUntil([&] { return call->done; }, 10s);
        return call->answer;
    }

private:
    static bool xprop(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"xprop", "-root"});
        return test::reap(test::startProcess(arguments)) == 0;
    }

    std::string address_;
    test::ProcessGuard guard_;
    pid_t pid_ = -1;
    bool ready_ = false;
    GDBusConnection* connection_ = nullptr;
};

TEST_F(AppShellTest, WithoutASessionBusAlertsCloseAndWindowsStayAccessible) {
    // Set before the first widget: GTK looks the accessibility bus up once per display.
    AdvertisedAccessibilityBus accessibility(home_.path() / "a11y-bus");
    ASSERT_TRUE(accessibility.ready());
    g_setenv("DBUS_SESSION_BUS_ADDRESS",
             ("unix:path=" + (home_.path() / "no-bus").string()).c_str(), TRUE);
    g_unsetenv("XDG_RUNTIME_DIR");
    configure({{"HALCYRA_DEV_URL", writeDevPage()}});
    auto app = makeApp(std::nullopt);
    std::vector<int> answers;
    const int status = run(*app, [&] {
        GtkWindow* window = mainWindow(*app);
        ASSERT_NE(window, nullptr);
        // The shell's accessible root lists its windows once the registry has taken
        // it in; from then on GTK follows its objects by path, which is where an object
        // without one crashed it.
        AdvertisedAccessibilityBus::Children windows;
        ASSERT_TRUE(waitUntil([&] {
            const auto applications = accessibility.children("org.a11y.atspi.Registry");
            if (!applications || applications->size() != 1) return false;
            const auto& [name, root] = applications->front();
            windows = accessibility.children(name, root).value_or(windows);
            return !windows.empty();
        }));
        // Named after the program, not a null reference: assistive technologies can
        // follow it.
        EXPECT_THAT(windows, Contains(::testing::Field(
                                 &std::pair<std::string, std::string>::second,
                                 StartsWith("/org/gtk/application/halcyra_gui_tests/a11y/"))));

        Alerts::present(Alerts::alert("Move Halcyra to your Applications folder?", "",
                                      {"Move to Applications", "Not Now"}),
                        window, [&](int response) { answers.push_back(response); });
        GtkWindow* alert = test::waitForWindow(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(alert, nullptr);
        test::press(test::buttonFor(alert, Alerts::firstButtonResponse + 1));
        ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }));
        EXPECT_TRUE(test::waitUntilGone(GTK_TYPE_MESSAGE_DIALOG));
        activate(*app, "quit");
    });
    EXPECT_EQ(status, 0);
    EXPECT_THAT(answers, ElementsAre(Alerts::firstButtonResponse + 1));
    EXPECT_THAT(appLogTexts(),
                Contains("accessibility: no session bus, so accessible objects are named after "
                         "the program"));
    EXPECT_EQ(appLogTexts().back(), "GTK is terminating; exit");
}

TEST_F(AppShellTest, SessionBusAddressFallsBackToTheUserBusSocket) {
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    g_setenv("XDG_RUNTIME_DIR", home_.path().c_str(), TRUE);
    // A plain file is not a bus.
    test::writeFile(home_.path() / "bus", "");
    EXPECT_EQ(SessionBus::address(), std::nullopt);
    g_unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(SessionBus::address(), std::nullopt);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere", TRUE);
    EXPECT_EQ(SessionBus::address(), std::optional<std::string>("unix:path=/nowhere"));
    EXPECT_FALSE(SessionBus::reachable());
}

// A session bus of the test's own, stopped with the test.
class PrivateSessionBus {
public:
    explicit PrivateSessionBus(const std::filesystem::path& socket)
        : address_("unix:path=" + socket.string()) {
        // The display stays open from here on: the X server forgets the properties of
        // its root window when its last client leaves, as xprop does once it set one.
        gtk_init();
        pid_ = guard_.add(test::startProcess(
            {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}));
        ready_ = test::eventually([&] { return std::filesystem::exists(socket); });
    }
    ~PrivateSessionBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    test::ProcessGuard guard_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST_F(AppShellTest, ASecondLaunchHandsItsFoldersToTheRunningShellAndQuitWorksOverDBus) {
    PrivateSessionBus bus(home_.path() / "bus");
    ASSERT_TRUE(bus.ready());
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), TRUE);
    ASSERT_TRUE(SessionBus::reachable());
    configure({{"HALCYRA_DEV_URL", writeDevPage()}});
    auto app = makeApp(std::nullopt);
    EXPECT_FALSE(g_application_get_flags(G_APPLICATION(app->application())) &
                 G_APPLICATION_NON_UNIQUE);
    const auto first = home_.path() / "project one";
    const auto second = home_.path() / "project-two";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    test::ProcessGuard guard;
    const int status = run(*app, [&] {
        const std::string exe =
            (std::filesystem::path(HALCYRA_BUILD_DIR) / "Halcyra.app/Contents/MacOS/Halcyra")
                .string();
        const pid_t launch = guard.add(test::startProcess({exe, first.string(), second.string()}));
        ASSERT_GT(launch, 0);
        int launchStatus = -1;
        ASSERT_TRUE(waitUntil([&] { return ::waitpid(launch, &launchStatus, WNOHANG) == launch; }));
        EXPECT_TRUE(WIFEXITED(launchStatus) && WEXITSTATUS(launchStatus) == 0) << launchStatus;
        // The developer page reports no state: the folders wait in the menu bridge.
        ASSERT_TRUE(waitUntil([&] { return app->bridge()->pendingFolders().size() >= 2; }));
        EXPECT_THAT(app->bridge()->pendingFolders(), ElementsAre(first, second));
        // No second main window for the folders.
        EXPECT_EQ(app->windows(HalcyraApp::mainWindowId).size(), 1u);

        const pid_t quit =
            guard.add(test::startProcess({"gapplication", "action", "com.halcyra.app", "quit"}));
        int quitStatus = -1;
        ASSERT_TRUE(waitUntil([&] { return ::waitpid(quit, &quitStatus, WNOHANG) == quit; }));
        EXPECT_EQ(quitStatus, 0);
        EXPECT_TRUE(waitUntil([&] { return app->isQuitting(); }));
    });
    EXPECT_EQ(status, 0);
    EXPECT_THAT(appLogTexts(),
                Contains("asked to open " + first.string() + ", " + second.string()));
    EXPECT_EQ(appLogTexts().back(), "GTK is terminating; exit");
}

}  // namespace
}  // namespace halcyra

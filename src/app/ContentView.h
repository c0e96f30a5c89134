#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/DictationBridge.h"
#include "core/base/Url.h"
#include "core/supervision/AppState.h"

namespace halcyra {

class PageChannels;

class BootView;
class FailedView;

// The main window's content: one of three screens chosen from the shell state, and
// switched as soon as the state changes.
//   booting, or ready without an address: the boot screen (the boot message only
//     while booting), with the page's web view already made behind it: WebKit's
//     processes start while the children do;
//   ready with an address: the page (a web view loading that address) under the
//     notice stack. The boot screen stays in front of it until the page has painted
//     after its load finished, or 3 s after that load at the latest, so the window
//     never shows a page that is still blank; a page reached without booting (a
//     developer address) gets a boot screen that reads no server log;
//   failed: the failure screen with the failure sentence.
// Switching away from a screen destroys it (the boot screen's log polling ends, the
// page's web view goes); switching back builds a new one. While the page is shown, a
// change of address reloads only a web view that has no address at all.
//
// Thread affinity: the main thread; it observes `Options::state`, which must outlive
// it. It lives as long as its widget: the widget's destruction destroys it.
class ContentView {
public:
    enum class Screen { boot, page, failed };
    static constexpr const char* webViewName = "page-web-view";
    // What covers the page: the boot or the failure screen.
    static constexpr const char* coverName = "content-cover";

    struct Options {
        AppState* state = nullptr;
        // The logs folder: the boot screen reads web.log there, Show Log opens it.
        std::filesystem::path logsURL;
        // The failure screen's Retry (the delegate's start()).
        std::function<void()> onRetry;
        // The failure screen's Export Diagnostics…; empty: the button is insensitive.
        std::function<void()> onExportDiagnostics;
        // Opens a file address with the desktop's application for it; empty: the
        // system opener (openWithDefaultApplication).
        std::function<void(const std::string& uri)> openUri;
        // Called on the main loop's next turn after each page screen made its web view,
        // with the address it loads (where the menus register the web view).
        std::function<void(WebKitWebView*, const Url&)> onWebView;
        std::chrono::milliseconds pollInterval{500};
        // The page came out from under the boot screen: after its first paint (true),
        // or when the wait for it ran out (false).
        std::function<void(bool painted)> onPageShown;
        // The page's channels ("chooseFolder" is served on the page view); null: none.
        PageChannels* channels = nullptr;
        // With `channels`: dictation on the page view; none: no dictation.
        std::optional<DictationBridge::Services> dictation;
    };

    // Builds the content and returns its root widget (floating); the view is owned by it.
    static GtkWidget* create(Options options);
    // The view owning `widget` (a widget made by create), or null.
    static ContentView* from(GtkWidget* widget);
    // Asks the desktop to open `uri` with its default application; when none takes
    // it, an alert on the active window names the path or address.
    static void openWithDefaultApplication(const std::string& uri);

    ~ContentView();
    ContentView(const ContentView&) = delete;
    ContentView& operator=(const ContentView&) = delete;

    // The screen chosen from the state; `page` also while the boot screen still
    // covers the loading page (see pageShown).
    Screen screen() const { return screen_; }
    // Whether the page is in view: its screen is chosen and the boot screen is gone.
    bool pageShown() const { return pageShown_; }
    // The current screen's parts; null when another screen is shown. The boot screen
    // also exists while it covers the page.
    BootView* bootView() const { return boot_.get(); }
    FailedView* failedView() const { return failed_.get(); }
    // The page's web view, once the page screen is chosen (also while covered).
    WebKitWebView* webView() const;

private:
    class PageScreen;

    explicit ContentView(Options options);
    static void destroyed(GtkWidget* widget, gpointer data) noexcept;
    static gboolean tick(GtkWidget* widget, GdkFrameClock* clock, gpointer data) noexcept;
    static gboolean graceEnded(gpointer data) noexcept;
    void update();
    void clear();
    GtkWindow* window() const;
    // A new page screen, without an address, under the cover.
    void makePage();
    // Puts `screen` in front of the page.
    void cover(GtkWidget* screen);
    void pageLoaded();
    void framesPainted();
    void stopWaitingForPaint();
    void showPage(bool painted);

    Options options_;
    GtkWidget* root_;
    // The overlay's base: the page screen, when one exists.
    GtkWidget* pageSlot_ = nullptr;
    // Over it, opaque: the boot or the failure screen; hidden once the page shows.
    GtkWidget* cover_ = nullptr;
    Screen screen_ = Screen::boot;
    bool built_ = false;
    bool pageShown_ = false;
    bool waitingForPaint_ = false;
    guint graceSource_ = 0;
    guint tickCallback_ = 0;
    int ticks_ = 0;
    // Lets WebKit's answers, which may come after this view is gone, find it.
    std::shared_ptr<ContentView*> alive_ = std::make_shared<ContentView*>(this);
    std::unique_ptr<BootView> boot_;
    std::unique_ptr<FailedView> failed_;
    std::unique_ptr<PageScreen> page_;
    Subscription status_;
    Subscription url_;
    Subscription portNotice_;
    Subscription bootMessage_;
};

}  // namespace halcyra

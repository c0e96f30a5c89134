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
//     while booting);
//   ready with an address: the page (a web view loading that address) under the
//     notice stack;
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

    Screen screen() const { return screen_; }
    // The current screen's parts; null when another screen is shown.
    BootView* bootView() const { return boot_.get(); }
    FailedView* failedView() const { return failed_.get(); }
    WebKitWebView* webView() const;

private:
    class PageScreen;

    explicit ContentView(Options options);
    static void destroyed(GtkWidget* widget, gpointer data) noexcept;
    void update();
    void clear();

    Options options_;
    GtkWidget* root_;
    Screen screen_ = Screen::boot;
    bool built_ = false;
    std::unique_ptr<BootView> boot_;
    std::unique_ptr<FailedView> failed_;
    std::unique_ptr<PageScreen> page_;
    Subscription status_;
    Subscription url_;
    Subscription portNotice_;
    Subscription bootMessage_;
};

}  // namespace halcyra

#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/DictationBridge.h"
#include "core/base/Url.h"
#include "core/shell/CSSColor.h"

namespace halcyra {

class PageChannels;

// The page host: the web view that shows the application page in the main window,
// and the decisions about everything the page does beyond showing itself.
//
// - Navigation: app pages load in place, also when a link or script asks for a new
//   window; a link to an image or video of the app origin opens a media window
//   (1000 by 760, titled with the file name); addresses of other origins go to the
//   system opener and the page stays; "about:" addresses opened as new windows go
//   nowhere. An address of another scheme (mailto:, a custom one) never loads; it goes
//   to the system opener only when a person's input in the page view's main frame
//   asked for it, never from a frame inside the page, a page script running on its
//   own, or a media window. The page channels' extension tells the frames apart, so
//   without it (no `Options::channels` on the context) no such address goes out.
// - Responses: a main-frame response the view cannot show, or one whose
//   Content-Disposition starts with "attachment" (any case), is downloaded; sub-frame
//   responses are shown.
// - Downloads from the host's views ask for a destination in a save dialog (the
//   suggested name, starting in Downloads, new folders allowed); an existing item
//   there is removed first. Cancelling cancels the download. Nothing is shown when a
//   download ends or fails.
// - File inputs ask in a file chooser of their own (neither modal nor on a window).
// - "chooseFolder" (with `Options::channels`): a folder chooser titled "Choose a
//   folder with your projects", confirm button "Choose", starting in Desktop, modal
//   on the page's window; the page gets the folder's plain path, or null on Cancel.
//   Who may post is decided by PageChannels.
// - After each finished load of any of its views, and whenever the top page's root
//   background changes without a load (a theme switch: a class, an attribute, a
//   style sheet, the desktop's dark preference), the page's computed background
//   colour (when readable and not transparent) becomes, at full opacity, the view's
//   background and its window's background. The window's text colour changes with
//   it, to black or white, whichever reads better on it.
// - A web content process that ends (crash, memory limit, terminated) is reported to
//   `pageGone` and its view is reloaded, every time.
//
// Media windows share the host's policies but have no page channels (no
// `window.webkit`), whatever they show. They stay open until the person closes them or
// the host goes away (they depend on its policies and, usually, on the server the
// host's address points to).
//
// Thread affinity: main thread (GTK's), checked in debug builds. Every WebKit and
// GTK callback is a noexcept trampoline; a failure inside one is logged, never
// thrown into GLib. Callbacks given in Options are called on the main thread and
// must not destroy the host while they run.
class PageHost {
public:
    // Hands an address to the system (browser, mail program, ...). Failures are the
    // opener's to swallow.
    using ExternalOpener = std::function<void(const std::string& address)>;

    enum class WebViewRole { page, media };

    struct Options {
        // Where addresses that do not belong in the shell go; empty:
        // openWithSystem.
        ExternalOpener openExternally;
        // Serves "chooseFolder" on the page view and is told when the host goes away;
        // null: the page gets no channels from the host. Must outlive the host.
        PageChannels* channels = nullptr;
        // The views' web context (null: WebKit's default). Page channels must already
        // be installed on it when they are wanted.
        WebKitWebContext* webContext = nullptr;
        // The views' network session (null: WebKit's default, persistent one).
        WebKitNetworkSession* networkSession = nullptr;
        // Called once for every web view the host makes (its page view, each media
        // view), on a later turn of the main loop than the one that made it, while
        // the view and the host still exist: the place to register the page view
        // with the menu bridge (and the dictation channel).
        std::function<void(WebKitWebView*, WebViewRole)> webViewCreated;
        // The page went away: a navigation of the page view replaced it (a navigation
        // that is refused changes nothing), a web content process of any of the
        // host's views ended, or the host is being destroyed. The dictation bridge
        // listens here.
        std::function<void()> pageGone;
        // A load of the page view finished (it may have failed); the blank page of a
        // host made without an address does not count.
        std::function<void()> pageLoadFinished;
        // The page view's background colour changed (alpha is always 1).
        std::function<void(const CSSColor&)> backgroundColorChanged;
        // Where the folder chooser and the save dialog start; none: the user's Desktop
        // and Downloads folders (g_get_user_special_dir), when they exist.
        std::optional<std::filesystem::path> desktopFolder;
        std::optional<std::filesystem::path> downloadsFolder;
        // With `channels`: the page view's dictation endpoint ("halcyraSpeech") and what
        // it stands on; none: the page gets no dictation.
        std::optional<DictationBridge::Services> dictation;
    };

    // Makes the page view (scripts on, full screen allowed, back and forward gestures
    // on, transparent until the page paints) and starts loading `appURL`. `window`
    // is the window the host's widget will live in: dialogs are modal on it while the
    // view is not yet inside a window; it may be null.
    PageHost(Url appURL, GtkWindow* window, Options options);
    PageHost(Url appURL, GtkWindow* window);
    // A host whose address is not known yet: the page view is made at once and loads a
    // blank page, which starts its web process; the first setAppURL then loads the app
    // page (once the blank page has loaded). Until then the view is not announced to
    // `webViewCreated` and `appURL()` is that blank page's, which no page has as origin.
    PageHost(GtkWindow* window, Options options);
    // Tells `pageGone`, stops serving "halcyraSpeech" on the page view, closes the
    // media windows and drops the host's reference to the page view (the window it
    // sits in keeps its own). Dialogs still open answer on their own.
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // The widget to put into the window: the page view.
    GtkWidget* widget() const;
    WebKitWebView* webView() const;
    const Url& appURL() const;

    // Loads `address` in the page view.
    void load(const Url& address);
    // A renewed app address: the policies judge by it from now on; the page view is
    // loaded with it only when it has no address at all (a first load that never
    // started) or is the blank page of a host made without one. A page being shown is
    // never reloaded or redirected by this.
    void setAppURL(const Url& appURL);

    // The page view's dictation endpoint; null without one.
    DictationBridge* dictation() const;

    // The open media windows, oldest first.
    std::vector<GtkWindow*> mediaWindows() const;

    // The background colour the host last gave `window`; none when it gave none.
    static std::optional<CSSColor> windowBackground(GtkWindow* window);

    // The default opener: g_app_info_launch_default_for_uri, asynchronously; an
    // address nothing can open is dropped (and logged at debug level).
    static void openWithSystem(const std::string& address);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace halcyra

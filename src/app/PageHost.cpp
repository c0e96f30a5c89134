#include "app/PageHost.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "app/OpenPanels.h"
#include "app/PageChannels.h"
#include "app/ShellStyle.h"
#include "core/base/ThreadAffinity.h"
#include "core/shell/LinkPolicy.h"
#include "webext/ChannelMessages.h"

namespace halcyra {
namespace {

constexpr int kMediaWidth = 1000;
constexpr int kMediaHeight = 760;
constexpr char kBackgroundScript[] = "getComputedStyle(document.documentElement).backgroundColor";
constexpr char kFolderTitle[] = "Choose a folder with your projects";
constexpr char kFolderAccept[] = "Choose";
constexpr char kWindowBackgroundKey[] = "halcyra-page-background";
constexpr char kWarmUpPage[] = "about:blank";

// A page changes its background without loading anything when it switches its theme:
// it sets a class or an attribute on the root, adds a style sheet, or follows the
// desktop's light or dark preference through a media query. This script notices each
// of these and tells the shell the root's new computed background. It runs in a world
// of its own, so the page neither sees it nor can post in its name, and only in the
// top frame, whose root is the one read after loads.
constexpr char kColourWorld[] = "halcyra-page-colour";
constexpr char kColourHandler[] = "pageBackground";
constexpr char kColourWatchScript[] = R"js((() => {
  const root = document.documentElement;
  if (!root) return;
  let told = null;
  const tell = () => {
    const colour = getComputedStyle(document.documentElement).backgroundColor;
    if (colour === told) return;
    told = colour;
    window.webkit.messageHandlers.pageBackground.postMessage(colour);
  };
  const isStyle = (node) => node.nodeName === 'STYLE' || node.nodeName === 'LINK';
  const touchesStyles = (record) =>
    isStyle(record.target) || (record.target.parentNode && isStyle(record.target.parentNode)) ||
    [...record.addedNodes, ...record.removedNodes].some(isStyle);
  new MutationObserver(tell).observe(root, { attributes: true });
  new MutationObserver((records) => { if (records.some(touchesStyles)) tell(); })
    .observe(document, { subtree: true, childList: true, characterData: true, attributes: true,
                         attributeFilter: ['href', 'media', 'disabled', 'rel'] });
  document.addEventListener('load', (event) => { if (isStyle(event.target)) tell(); }, true);
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', tell);
  const settled = (event) => { if (event.target === root) tell(); };
  root.addEventListener('transitionend', settled);
  root.addEventListener('animationend', settled);
  tell();
})();)js";

template <typename F>
void guarded(const char* what, F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        g_warning("Page host: %s failed: %s", what, e.what());
    } catch (...) {
        g_warning("Page host: %s failed", what);
    }
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = g_ascii_tolower(c);
    return result;
}

std::string_view schemeOf(std::string_view address) {
    const auto colon = address.find(':');
    return colon == std::string_view::npos ? std::string_view() : address.substr(0, colon);
}

// The address's last path component, percent escapes decoded: "a b.png" for
// "http://h/media/a%20b.png?x=1". Read from the text as WebKit gives it, which a
// strict parser may refuse.
std::string lastPathComponent(std::string_view address) {
    address = address.substr(0, address.find('#'));
    address = address.substr(0, address.find('?'));
    if (const auto authority = address.find("://"); authority != std::string_view::npos) {
        const auto path = address.find('/', authority + 3);
        address = path == std::string_view::npos ? std::string_view("/") : address.substr(path);
    }
    while (address.size() > 1 && address.back() == '/') address.remove_suffix(1);
    std::string_view last = address;
    if (address.size() > 1) last = address.substr(address.rfind('/') + 1);
    const std::string encoded(last);
    gchar* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    std::string result = decoded != nullptr ? decoded : encoded;
    g_free(decoded);
    // A window title must be UTF-8; an escape that decodes to other bytes stays escaped.
    return g_utf8_validate(result.c_str(), -1, nullptr) ? result : encoded;
}

// A folder the chooser may start in: the given one, else the user's special folder,
// in either case only when it is there (a chooser told to start in a missing folder
// opens on an error).
std::optional<std::filesystem::path> startingFolder(
    const std::optional<std::filesystem::path>& given, GUserDirectory special) {
    std::optional<std::filesystem::path> folder = given;
    if (!folder) {
        if (const char* path = g_get_user_special_dir(special))
            folder = std::filesystem::path(path);
    }
    std::error_code error;
    if (folder && std::filesystem::is_directory(*folder, error)) return folder;
    return std::nullopt;
}

void setCurrentFolder(GtkFileChooser* chooser, const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    gtk_file_chooser_set_current_folder(chooser, file, nullptr);
    g_object_unref(file);
}

// Ends a file chooser after its answer: it goes before anyone hears the answer, so
// that whatever comes next is not stacked on it.
void disposeChooser(GtkNativeDialog* panel, gpointer session) {
    gtk_native_dialog_destroy(panel);
    g_signal_handlers_disconnect_by_data(panel, session);
    g_object_unref(panel);
}

// --- the folder chooser behind "chooseFolder" -------------------------------------

struct FolderSession {
    std::function<void(std::optional<std::filesystem::path>)> done;
};

void onFolderResponse(GtkNativeDialog* panel, int response, gpointer data) noexcept {
    std::unique_ptr<FolderSession> session(static_cast<FolderSession*>(data));
    guarded("answering the folder chooser", [&] {
        std::optional<std::filesystem::path> chosen;
        // Only an accepted chooser has an answer: after Escape it still reports its
        // current folder.
        if (response == GTK_RESPONSE_ACCEPT)
            chosen = OpenPanels::chosenPath(GTK_FILE_CHOOSER(panel));
        disposeChooser(panel, session.get());
        session->done(std::move(chosen));
    });
}

void chooseFolder(GtkWindow* parent, const std::optional<std::filesystem::path>& start,
                  std::function<void(std::optional<std::filesystem::path>)> done) {
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        kFolderTitle, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, kFolderAccept, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (start) setCurrentFolder(chooser, *start);
    // On the page's window it blocks that window only; without one, the application.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    g_signal_connect(panel, "response", G_CALLBACK(onFolderResponse),
                     new FolderSession{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

// --- download destinations -------------------------------------------------------

struct SaveSession {
    WebKitDownload* download;  // strong
};

void onSaveResponse(GtkNativeDialog* panel, int response, gpointer data) noexcept {
    std::unique_ptr<SaveSession> session(static_cast<SaveSession*>(data));
    guarded("answering the save dialog", [&] {
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT)
            chosen = OpenPanels::chosenPath(GTK_FILE_CHOOSER(panel));
        disposeChooser(panel, session.get());
        if (chosen) {
            // The person chose to replace what is there. A failure to remove it is
            // not reported here: WebKit then fails the download.
            std::error_code ignored;
            std::filesystem::remove_all(*chosen, ignored);
            webkit_download_set_destination(session->download, chosen->c_str());
        } else {
            webkit_download_cancel(session->download);
        }
    });
    g_object_unref(session->download);
}

void askForDestination(WebKitDownload* download, const std::string& suggestedName,
                       GtkWindow* parent, const std::optional<std::filesystem::path>& start) {
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        "Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    if (start) setCurrentFolder(chooser, *start);
    if (!suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    g_signal_connect(panel, "response", G_CALLBACK(onSaveResponse),
                     new SaveSession{WEBKIT_DOWNLOAD(g_object_ref(download))});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

// --- file inputs -----------------------------------------------------------------

struct FileInputSession {
    WebKitFileChooserRequest* request;  // strong
};

void onFileInputResponse(GtkNativeDialog* panel, int response, gpointer data) noexcept {
    std::unique_ptr<FileInputSession> session(static_cast<FileInputSession*>(data));
    guarded("answering a file input", [&] {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
            GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(panel));
            for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                auto* file = static_cast<GFile*>(g_list_model_get_item(files, i));
                if (char* path = g_file_get_path(file)) {
                    paths.emplace_back(path);
                    g_free(path);
                }
                g_object_unref(file);
            }
            g_object_unref(files);
        }
        disposeChooser(panel, session.get());
        if (paths.empty()) {
            webkit_file_chooser_request_cancel(session->request);
            return;
        }
        std::vector<const char*> list;
        list.reserve(paths.size() + 1);
        for (const auto& path : paths) list.push_back(path.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(session->request, list.data());
    });
    g_object_unref(session->request);
}

void chooseFilesForInput(WebKitFileChooserRequest* request) {
    const bool multiple = webkit_file_chooser_request_get_select_multiple(request) != FALSE;
    // Begun on its own: neither on the page's window nor blocking the application.
    // No type filter: WebKit hands over only part of the input's "accept" list (file
    // name extensions are dropped), so a filter could hide files the page accepts.
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(multiple ? "Open Files" : "Open File", nullptr,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), multiple ? TRUE : FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), FALSE);
    g_signal_connect(panel, "response", G_CALLBACK(onFileInputResponse),
                     new FileInputSession{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

// --- window backgrounds ----------------------------------------------------------

struct WindowBackground {
    GtkCssProvider* provider = gtk_css_provider_new();
    CSSColor color;
    ~WindowBackground() { g_object_unref(provider); }
};

void destroyWindowBackground(gpointer data) noexcept {
    delete static_cast<WindowBackground*>(data);
}

int channel(double component) {
    return static_cast<int>(std::lround(std::clamp(component, 0.0, 1.0) * 255.0));
}

void setWindowBackground(GtkWindow* window, const CSSColor& color) {
    auto* background =
        static_cast<WindowBackground*>(g_object_get_data(G_OBJECT(window), kWindowBackgroundKey));
    if (background == nullptr) {
        background = new WindowBackground;
        g_object_set_data_full(G_OBJECT(window), kWindowBackgroundKey, background,
                               &destroyWindowBackground);
        // A provider on the window's own style context styles the window's node only,
        // not its children: the page's colour shows wherever the page does not paint.
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                       GTK_STYLE_PROVIDER(background->provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    background->color = color;
    // The text drawn straight on the window (the menu bar's titles, the status
    // screens) changes with the background, in the same style change: the theme's text
    // colour suits the theme's background, not whatever the page paints, and the two
    // change at different moments when the page switches between light and dark.
    const auto rgb = [](const CSSColor& c) {
        return "rgb(" + std::to_string(channel(c.red)) + ", " + std::to_string(channel(c.green)) +
               ", " + std::to_string(channel(c.blue)) + ")";
    };
    const std::string css = "* { background-color: " + rgb(color) +
                            "; color: " + rgb(CSSColor::textColorOn(color)) + "; }";
    gtk_css_provider_load_from_data(background->provider, css.c_str(), -1);
    gtk_widget_add_css_class(GTK_WIDGET(window), shellStyle::pageColoured);
}

void onLaunched(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::string> address(static_cast<std::string*>(data));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        // Nothing can open it: dropped without a word to the person.
        g_debug("Page host: no application opens %s: %s", address->c_str(),
                error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
    }
}

}  // namespace

// --- the host's state ------------------------------------------------------------

struct PageHost::Impl : std::enable_shared_from_this<PageHost::Impl> {
    // GTK's list of toplevels owns the window until it is closed, and the entry goes
    // when the window is destroyed. The host takes no reference of its own: one would
    // keep a closed window from being destroyed, and the close would go unnoticed.
    struct MediaWindow {
        GtkWindow* window;
        WebKitWebView* view;
    };

    Impl(Url url, GtkWindow* hostWindow, Options hostOptions)
        : appURL(std::move(url)), window(hostWindow), options(std::move(hostOptions)) {
        if (window != nullptr) {
            g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        }
        context =
            options.webContext != nullptr ? options.webContext : webkit_web_context_get_default();
        g_object_ref(context);
        session = options.networkSession != nullptr ? options.networkSession
                                                    : webkit_network_session_get_default();
        g_object_ref(session);
    }

    ~Impl() {
        guarded("telling that the page went away", [&] { pageGone(); });
        dictation.reset();
        if (options.channels != nullptr && pageView != nullptr) {
            guarded("removing the dictation channel",
                    [&] { options.channels->stopServing(pageView, "halcyraSpeech"); });
        }
        if (downloadStarted != 0) g_signal_handler_disconnect(session, downloadStarted);
        // Taken out of the list first, so that nothing reaches the list while the
        // windows go.
        auto windows = std::move(media);
        media.clear();
        for (auto& open : windows) {
            g_signal_handlers_disconnect_by_data(open.window, this);
            g_signal_handlers_disconnect_by_data(open.view, this);
            gtk_window_destroy(open.window);
        }
        if (pageView != nullptr) {
            g_signal_handlers_disconnect_by_data(pageView, this);
            g_object_unref(pageView);
        }
        g_clear_object(&mediaContext);
        if (window != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        }
        g_object_unref(session);
        g_object_unref(context);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // With no address yet, the page view loads a blank page: WebKit then starts the
    // view's web process (and the network process) at once, and the page's first
    // request goes out in that process as soon as the address is given.
    void start(bool withAddress) {
        pageView = makeView(context);
        g_object_ref_sink(pageView);
        WebKitSettings* settings = webkit_web_view_get_settings(pageView);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_fullscreen(settings, TRUE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);
        // Transparent until the page paints: the window's background shows through.
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(pageView, &clear);

        downloadStarted =
            g_signal_connect(session, "download-started", G_CALLBACK(&Impl::onDownload), this);
        if (options.channels != nullptr) {
            std::weak_ptr<Impl> weak = weak_from_this();
            options.channels->serveChooseFolder(pageView, [weak](WebKitWebView*, auto done) {
                auto self = weak.lock();
                GtkWindow* parent = self ? self->dialogParent() : nullptr;
                chooseFolder(parent,
                             startingFolder(self ? self->options.desktopFolder : std::nullopt,
                                            G_USER_DIRECTORY_DESKTOP),
                             std::move(done));
            });
        }
        if (options.channels != nullptr && options.dictation) {
            dictation = std::make_unique<DictationBridge>(options.channels, pageView, appURL,
                                                          *options.dictation);
        }
        if (!withAddress) {
            addressGiven = false;
            warming = true;
            ownLoad = kWarmUpPage;
            webkit_web_view_load_uri(pageView, kWarmUpPage);
            return;
        }
        loadAppPage();
    }

    // The page view goes to whoever registers it only with an address to register it
    // for, and only once its first load of that address has begun.
    void loadAppPage() {
        announce(pageView, WebViewRole::page);
        load(appURL);
    }

    // The blank page has loaded (or failed to): the app page follows when its address
    // has come meanwhile.
    void warmedUp() {
        warming = false;
        if (addressGiven) loadAppPage();
    }

    void giveAddress() {
        addressGiven = true;
        // A load begun while the blank page still loads would cut it short, and its
        // end would read as the app page's.
        if (!warming) loadAppPage();
    }

    WebKitWebView* makeView(WebKitWebContext* in) {
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", in,
                                                  "network-session", session, nullptr));
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::onDecidePolicy), this);
        g_signal_connect(view, "create", G_CALLBACK(&Impl::onCreate), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::onLoadChanged), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::onTerminated), this);
        g_signal_connect(view, "run-file-chooser", G_CALLBACK(&Impl::onRunFileChooser), this);
        watchBackground(view);
        return view;
    }

    // Every view of the host has a content manager of its own, which it outlives only
    // when someone else holds it: the message's view is held weakly.
    struct ColourWatch {
        std::weak_ptr<Impl> host;
        GWeakRef view;
    };

    void watchBackground(WebKitWebView* view) {
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
        if (!webkit_user_content_manager_register_script_message_handler(manager, kColourHandler,
                                                                         kColourWorld)) {
            g_warning("Page host: the page's colour changes cannot be followed");
            return;
        }
        auto* watch = new ColourWatch{weak_from_this(), {}};
        g_weak_ref_init(&watch->view, view);
        g_signal_connect_data(
            manager, (std::string("script-message-received::") + kColourHandler).c_str(),
            G_CALLBACK(&Impl::onColourMessage), watch,
            [](gpointer data, GClosure*) noexcept {
                auto* gone = static_cast<ColourWatch*>(data);
                g_weak_ref_clear(&gone->view);
                delete gone;
            },
            GConnectFlags{});
        WebKitUserScript* script = webkit_user_script_new_for_world(
            kColourWatchScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, kColourWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }

    void load(const Url& address) {
        // The shell's own load (the page address, a developer address) is the shell's
        // decision, not the page's: it is not judged as a link the page followed.
        ownLoad = address.absoluteString();
        webkit_web_view_load_uri(pageView, address.absoluteString().c_str());
    }

    bool isOwnView(WebKitWebView* view) const {
        if (view == nullptr) return false;
        if (view == pageView) return true;
        return std::any_of(media.begin(), media.end(),
                           [view](const MediaWindow& open) { return open.view == view; });
    }

    // Where dialogs go: the window the page view sits in, else the window the host was
    // made for, else none (application-modal).
    GtkWindow* dialogParent() const {
        if (pageView != nullptr) {
            GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(pageView));
            if (root != nullptr && GTK_IS_WINDOW(root)) return GTK_WINDOW(root);
        }
        return window;
    }

    void pageGone() {
        if (dictation) dictation->pageGone();
        if (options.pageGone) options.pageGone();
    }

    void openExternally(const std::string& address) {
        if (options.openExternally) {
            options.openExternally(address);
        } else {
            PageHost::openWithSystem(address);
        }
    }

    // Tells `webViewCreated` on a later turn of the main loop, so that whoever
    // registers the view does so outside the code that made it.
    void announce(WebKitWebView* view, WebViewRole role) {
        struct Announcement {
            std::weak_ptr<Impl> host;
            GWeakRef view;
            WebViewRole role;
        };
        auto* announcement = new Announcement{weak_from_this(), {}, role};
        g_weak_ref_init(&announcement->view, view);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) noexcept -> gboolean {
                auto* pending = static_cast<Announcement*>(data);
                guarded("announcing a web view", [&] {
                    auto host = pending->host.lock();
                    auto* created = static_cast<WebKitWebView*>(g_weak_ref_get(&pending->view));
                    if (host && created != nullptr && host->isOwnView(created) &&
                        host->options.webViewCreated) {
                        host->options.webViewCreated(created, pending->role);
                    }
                    if (created != nullptr) g_object_unref(created);
                });
                return G_SOURCE_REMOVE;
            },
            announcement,
            [](gpointer data) noexcept {
                auto* pending = static_cast<Announcement*>(data);
                g_weak_ref_clear(&pending->view);
                delete pending;
            });
    }

    // --- navigation ----------------------------------------------------------------

    // WebKitGTK does not say which frame a navigation action targets (a sub-frame's
    // navigation looks exactly like the main frame's), while sub-frames must never be
    // judged: an embedded page of another origin is not a link to follow. So an
    // action is judged here only when that is safe for either frame:
    // - media links are followed into a media window only when activated as links;
    // - another http(s) origin is sent out at once when a person asked for it (a
    //   link, a form); any other navigation there (a script, a redirect, a frame's own
    //   loading) goes on and is judged at its response, where WebKit does tell the main
    //   frame apart;
    // - another scheme (mailto:, file:, ...) never loads in the view; see
    //   handOutAsked for when the desktop gets it.
    bool decideNavigation(WebKitWebView* view, WebKitPolicyDecision* decision) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || *uri == '\0') return false;
        const auto type = webkit_navigation_action_get_navigation_type(action);
        if (isOwnLoad(uri)) return false;
        switch (LinkPolicy::destination(uri, appURL)) {
            case LinkPolicy::Destination::appMedia:
                if (type != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
                webkit_policy_decision_ignore(decision);
                showMedia(uri);
                return true;
            case LinkPolicy::Destination::systemBrowser: {
                if (!isWebScheme(uri)) {
                    webkit_policy_decision_ignore(decision);
                    handOutAsked(view, action, uri);
                    return true;
                }
                const bool asked = type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                                   type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                                   type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
                if (!asked) return false;
                webkit_policy_decision_ignore(decision);
                openExternally(uri);
                return true;
            }
            case LinkPolicy::Destination::appPage:
            case LinkPolicy::Destination::ignore:
                return false;
        }
        return false;
    }

    static bool isWebScheme(std::string_view address) {
        const std::string scheme = lowered(schemeOf(address));
        return scheme == "http" || scheme == "https";
    }

    // An address of another program (mail, a custom scheme, a file) goes to the desktop
    // only from the app page's main frame, and only when a person asked for it. WebKit
    // tells whether a person's input started the navigation, but not from which frame;
    // the page's extension tells where that input went. A frame of another origin that
    // the person clicked in, or a page script running on its own, opens nothing; so does
    // everything when the extension cannot be asked (a media window, which has none).
    void handOutAsked(WebKitWebView* view, WebKitNavigationAction* action,
                      const std::string& address) {
        if (view != pageView || !webkit_navigation_action_is_user_gesture(action)) return;
        struct Question {
            std::weak_ptr<Impl> host;
            std::string address;
        };
        webkit_web_view_send_message_to_page(
            view, webkit_user_message_new(channels::kLocateInputName, nullptr), nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                std::unique_ptr<Question> question(static_cast<Question*>(data));
                guarded("asking where the person's input went", [&] {
                    GError* error = nullptr;
                    WebKitUserMessage* answer = webkit_web_view_send_message_to_page_finish(
                        WEBKIT_WEB_VIEW(source), result, &error);
                    if (answer == nullptr) {
                        g_debug(
                            "Page host: %s is not opened: the page cannot say where the "
                            "person's input went: %s",
                            question->address.c_str(),
                            error != nullptr ? error->message : "no answer");
                        g_clear_error(&error);
                        return;
                    }
                    if (g_object_is_floating(answer)) g_object_ref_sink(answer);
                    const auto place =
                        channels::parseInputPlace(webkit_user_message_get_name(answer),
                                                  webkit_user_message_get_parameters(answer));
                    g_object_unref(answer);
                    // No input at all: the gesture is the shell's own (a menu command run
                    // in the page), which only ever runs in the main frame.
                    auto self = question->host.lock();
                    if (self && place && *place != channels::InputPlace::subframe) {
                        self->openExternally(question->address);
                    }
                });
            },
            new Question{weak_from_this(), address});
    }

    bool isOwnLoad(const std::string& uri) const {
        return !ownLoad.empty() && (ownLoad == uri || ownLoad + "/" == uri);
    }

    bool decideResponse(WebKitPolicyDecision* decision) {
        auto* responseDecision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(responseDecision)) {
            webkit_policy_decision_use(decision);
            return true;
        }
        WebKitURIResponse* response =
            webkit_response_policy_decision_get_response(responseDecision);
        // The main frame's document from another origin, reached by a navigation that
        // could not be judged earlier (see decideNavigation): it goes out, the page stays.
        const char* responseUri = webkit_uri_response_get_uri(response);
        const bool own = responseUri != nullptr && isOwnLoad(responseUri);
        ownLoad.clear();
        if (const char* uri = responseUri;
            !own && uri != nullptr &&
            LinkPolicy::destination(uri, appURL) == LinkPolicy::Destination::systemBrowser) {
            webkit_policy_decision_ignore(decision);
            openExternally(uri);
            return true;
        }
        std::string disposition;
        if (SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response)) {
            if (const char* value = soup_message_headers_get_one(headers, "Content-Disposition")) {
                disposition = lowered(value);
            }
        }
        if (!webkit_response_policy_decision_is_mime_type_supported(responseDecision) ||
            disposition.starts_with("attachment")) {
            // WebKit then reports the main-frame load as interrupted; nothing shows that.
            webkit_policy_decision_download(decision);
        } else {
            webkit_policy_decision_use(decision);
        }
        return true;
    }

    // A link with a target of its own or a script opening a window: never a new web
    // view; the address goes where the link policy says.
    void newWindow(WebKitWebView* view, WebKitNavigationAction* action) {
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (uri == nullptr || *uri == '\0') return;
        switch (LinkPolicy::destination(uri, appURL)) {
            case LinkPolicy::Destination::appPage:
                // The page stays in one window.
                webkit_web_view_load_request(view, request);
                break;
            case LinkPolicy::Destination::appMedia:
                showMedia(uri);
                break;
            case LinkPolicy::Destination::systemBrowser:
                if (isWebScheme(uri)) {
                    openExternally(uri);
                } else {
                    handOutAsked(view, action, uri);
                }
                break;
            case LinkPolicy::Destination::ignore:
                break;
        }
    }

    void showMedia(const std::string& address) {
        // Media windows get no channels: their views live in a web context of their own,
        // which the channels' extension is not installed on.
        if (mediaContext == nullptr) mediaContext = webkit_web_context_new();
        WebKitWebView* view = makeView(mediaContext);
        auto* mediaWindow = GTK_WINDOW(gtk_window_new());
        gtk_window_set_title(mediaWindow, lastPathComponent(address).c_str());
        gtk_window_set_default_size(mediaWindow, kMediaWidth, kMediaHeight);
        // One of the application's windows, so that its shortcuts work there too.
        if (GtkWindow* parent = dialogParent()) {
            if (GtkApplication* application = gtk_window_get_application(parent)) {
                gtk_window_set_application(mediaWindow, application);
            }
        }
        gtk_window_set_child(mediaWindow, GTK_WIDGET(view));
        g_signal_connect(mediaWindow, "destroy", G_CALLBACK(&Impl::onMediaWindowDestroyed), this);
        media.push_back({mediaWindow, view});
        announce(view, WebViewRole::media);
        webkit_web_view_load_uri(view, address.c_str());
        gtk_window_present(mediaWindow);
    }

    void mediaWindowDestroyed(GtkWindow* closed) {
        auto found = std::find_if(media.begin(), media.end(), [closed](const MediaWindow& open) {
            return open.window == closed;
        });
        if (found == media.end()) return;
        const MediaWindow gone = *found;
        media.erase(found);
        g_signal_handlers_disconnect_by_data(gone.window, this);
        g_signal_handlers_disconnect_by_data(gone.view, this);
    }

    // --- after loads ---------------------------------------------------------------

    void readBackground(WebKitWebView* view) {
        webkit_web_view_evaluate_javascript(view, kBackgroundScript, -1, nullptr, nullptr, nullptr,
                                            &Impl::onBackgroundRead,
                                            new std::weak_ptr<Impl>(weak_from_this()));
    }

    void applyBackground(WebKitWebView* view, CSSColor color) {
        // The page's own alpha is not used: the colour stands for a solid surface.
        color.alpha = 1;
        const GdkRGBA rgba{static_cast<float>(color.red), static_cast<float>(color.green),
                           static_cast<float>(color.blue), 1.0F};
        webkit_web_view_set_background_color(view, &rgba);
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
        if (root != nullptr && GTK_IS_WINDOW(root)) setWindowBackground(GTK_WINDOW(root), color);
        if (view == pageView && lastPageColor != color) {
            lastPageColor = color;
            if (options.backgroundColorChanged) options.backgroundColorChanged(color);
        }
    }

    // --- trampolines ---------------------------------------------------------------

    static gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept {
        bool handled = false;
        guarded("deciding a navigation", [&] {
            auto* self = static_cast<Impl*>(data);
            switch (type) {
                case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
                    handled = self->decideNavigation(view, decision);
                    break;
                case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                    // Let WebKit go on to "create", which also sees window.open (that
                    // one never comes here): one place for every new-window request.
                    webkit_policy_decision_use(decision);
                    handled = true;
                    break;
                case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                    handled = self->decideResponse(decision);
                    break;
            }
        });
        return handled ? TRUE : FALSE;
    }

    static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action,
                               gpointer data) noexcept {
        guarded("handling a new-window request",
                [&] { static_cast<Impl*>(data)->newWindow(view, action); });
        return nullptr;
    }

    static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
        guarded("following a load", [&] {
            auto* self = static_cast<Impl*>(data);
            // The blank page that starts the web process is no page: nothing went, and
            // it has no colours.
            if (view == self->pageView && self->warming) {
                if (event == WEBKIT_LOAD_FINISHED) self->warmedUp();
                return;
            }
            // Only a committed navigation replaces the page: one that starts and is then
            // refused (sent to the browser, say) leaves it as it was.
            if (event == WEBKIT_LOAD_COMMITTED && view == self->pageView) self->pageGone();
            if (event != WEBKIT_LOAD_FINISHED) return;
            self->readBackground(view);
            if (view == self->pageView && self->options.pageLoadFinished) {
                self->options.pageLoadFinished();
            }
        });
    }

    static void onTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                             gpointer data) noexcept {
        guarded("recovering from an ended web process", [&] {
            static_cast<Impl*>(data)->pageGone();
            webkit_web_view_reload(view);
        });
    }

    static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                     gpointer) noexcept {
        bool handled = false;
        guarded("choosing files for the page", [&] {
            chooseFilesForInput(request);
            handled = true;
        });
        return handled ? TRUE : FALSE;
    }

    static void onMediaWindowDestroyed(GtkWindow* closed, gpointer data) noexcept {
        guarded("forgetting a media window",
                [&] { static_cast<Impl*>(data)->mediaWindowDestroyed(closed); });
    }

    // The colour a script gave as text; none for anything else.
    static std::optional<CSSColor> colourOf(JSCValue* value) {
        if (!jsc_value_is_string(value)) return std::nullopt;
        char* text = jsc_value_to_string(value);
        auto color = CSSColor::parse(text != nullptr ? text : "");
        g_free(text);
        return color;
    }

    static void onBackgroundRead(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
        guarded("reading the page's background colour", [&] {
            auto* view = WEBKIT_WEB_VIEW(source);
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, nullptr);
            if (value == nullptr) return;  // a script error: the colours stay
            const auto color = colourOf(value);
            g_object_unref(value);
            auto self = weak->lock();
            if (color && self && self->isOwnView(view)) self->applyBackground(view, *color);
        });
    }

    static void onColourMessage(WebKitUserContentManager*, JSCValue* value,
                                gpointer data) noexcept {
        guarded("following the page's background colour", [&] {
            auto* watch = static_cast<ColourWatch*>(data);
            auto self = watch->host.lock();
            auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&watch->view));
            // A transparent or unreadable colour leaves the colours as they are, as
            // after a load.
            const auto color = colourOf(value);
            if (color && self && self->isOwnView(view)) self->applyBackground(view, *color);
            if (view != nullptr) g_object_unref(view);
        });
    }

    // Every download of the session comes here, also those of other hosts' views.
    static void onDownload(WebKitNetworkSession*, WebKitDownload* download,
                           gpointer data) noexcept {
        guarded("starting a download", [&] {
            auto* self = static_cast<Impl*>(data);
            if (!self->isOwnView(webkit_download_get_web_view(download))) return;
            g_signal_connect_data(
                download, "decide-destination", G_CALLBACK(&Impl::onDecideDestination),
                new std::weak_ptr<Impl>(self->weak_from_this()),
                [](gpointer weak, GClosure*) noexcept {
                    delete static_cast<std::weak_ptr<Impl>*>(weak);
                },
                GConnectFlags{});
        });
    }

    static gboolean onDecideDestination(WebKitDownload* download, const char* suggestedName,
                                        gpointer data) noexcept {
        bool handled = false;
        guarded("asking where a download goes", [&] {
            // The download may outlive the host; the dialog then is application-modal.
            auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
            askForDestination(download, suggestedName != nullptr ? suggestedName : "",
                              self ? self->dialogParent() : nullptr,
                              startingFolder(self ? self->options.downloadsFolder : std::nullopt,
                                             G_USER_DIRECTORY_DOWNLOAD));
            handled = true;
        });
        return handled ? TRUE : FALSE;
    }

    ThreadAffinity affinity;
    Url appURL;
    // The page view's dictation endpoint, when the host serves one.
    std::unique_ptr<DictationBridge> dictation;
    // The address of the shell's own pending load, until its navigation is decided.
    std::string ownLoad;
    // Made without an address: none given yet.
    bool addressGiven = true;
    // The page view shows, or is loading, the blank page that starts its web process.
    bool warming = false;
    GtkWindow* window;  // weak
    Options options;
    WebKitWebContext* context = nullptr;
    // The media views' web context, made with the first media window.
    WebKitWebContext* mediaContext = nullptr;
    WebKitNetworkSession* session = nullptr;
    WebKitWebView* pageView = nullptr;  // strong
    std::vector<MediaWindow> media;
    gulong downloadStarted = 0;
    std::optional<CSSColor> lastPageColor;
};

// --- the public face -------------------------------------------------------------

PageHost::PageHost(Url appURL, GtkWindow* window, Options options)
    : impl_(std::make_shared<Impl>(std::move(appURL), window, std::move(options))) {
    impl_->start(true);
}

PageHost::PageHost(GtkWindow* window, Options options)
    : impl_(std::make_shared<Impl>(*Url::parse(kWarmUpPage), window, std::move(options))) {
    impl_->start(false);
}

PageHost::PageHost(Url appURL, GtkWindow* window) : PageHost(std::move(appURL), window, {}) {}

PageHost::~PageHost() {
    impl_->affinity.assertOwnerThread();
}

GtkWidget* PageHost::widget() const {
    return GTK_WIDGET(impl_->pageView);
}

WebKitWebView* PageHost::webView() const {
    return impl_->pageView;
}

const Url& PageHost::appURL() const {
    return impl_->appURL;
}

void PageHost::load(const Url& address) {
    impl_->affinity.assertOwnerThread();
    impl_->load(address);
}

DictationBridge* PageHost::dictation() const {
    return impl_->dictation.get();
}

void PageHost::setAppURL(const Url& appURL) {
    impl_->affinity.assertOwnerThread();
    impl_->appURL = appURL;
    if (impl_->dictation) impl_->dictation->setAppURL(appURL);
    if (!impl_->addressGiven) return impl_->giveAddress();
    const char* shown = webkit_web_view_get_uri(impl_->pageView);
    if (shown == nullptr || *shown == '\0') impl_->load(appURL);
}

std::vector<GtkWindow*> PageHost::mediaWindows() const {
    std::vector<GtkWindow*> windows;
    for (const auto& open : impl_->media) windows.push_back(open.window);
    return windows;
}

std::optional<CSSColor> PageHost::windowBackground(GtkWindow* window) {
    const auto* background = static_cast<const WindowBackground*>(
        g_object_get_data(G_OBJECT(window), kWindowBackgroundKey));
    if (background == nullptr) return std::nullopt;
    return background->color;
}

void PageHost::openWithSystem(const std::string& address) {
    g_app_info_launch_default_for_uri_async(address.c_str(), nullptr, nullptr, &onLaunched,
                                            new std::string(address));
}

}  // namespace halcyra

#include "app/HalcyraApp.h"

#include <exception>

#include "app/GtkCallbacks.h"
#include "app/IdleHeapTrim.h"
#include "app/KeyboardShortcutsView.h"
#include "app/OpenPanels.h"
#include "app/RendererSetup.h"
#include "app/SessionBus.h"
#include "app/ShellStyle.h"
#include "app/Workspace.h"
#include "core/dictation/PocketSphinxEngines.h"
#include "core/platform/MainThread.h"
#include "core/supervision/ChildEnvironment.h"

namespace halcyra {
namespace {

constexpr const char* kWindowIdKey = "halcyra-window-id";

HalcyraApp* self(gpointer data) {
    return static_cast<HalcyraApp*>(data);
}

// Where a page view's log line goes while the application exists.
struct PageLoadLog {
    std::weak_ptr<bool> alive;
    HalcyraApp* app;
};

// The address without its query or fragment: enough to tell which page loaded,
// and nothing a page may carry in its query reaches the log.
std::string pageAddressForLog(const char* uri) {
    if (uri == nullptr) return "?";
    std::string address = uri;
    const auto cut = address.find_first_of("?#");
    if (cut != std::string::npos) address.erase(cut);
    return address;
}

void onPageLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
    guarded("logging a page load", [&] {
        if (event != WEBKIT_LOAD_FINISHED) return;
        const auto* log = static_cast<PageLoadLog*>(data);
        if (log->alive.expired() || log->app->delegate() == nullptr) return;
        log->app->delegate()->log("page loaded " +
                                  pageAddressForLog(webkit_web_view_get_uri(view)));
    });
}

}  // namespace

HalcyraApp::HalcyraApp(Options options) : options_(std::move(options)) {
    const bool unique = options_.unique.value_or(SessionBus::reachable());
    auto flags = G_APPLICATION_HANDLES_OPEN;
    if (!unique) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    app_ = gtk_application_new(options_.applicationId.c_str(), flags);
    // GNOME's session manager tells registered applications that the session ends
    // (query-end); other desktops send SIGTERM, which the delegate handles.
    if (unique && SessionBus::hasSessionManager()) {
        g_object_set(app_, "register-session", TRUE, nullptr);
    }
    g_signal_connect(app_, "startup", G_CALLBACK(startupSignal), this);
    g_signal_connect(app_, "activate", G_CALLBACK(activateSignal), this);
    g_signal_connect(app_, "open", G_CALLBACK(openSignal), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(shutdownSignal), this);
    g_signal_connect(app_, "query-end", G_CALLBACK(queryEndSignal), this);
    g_signal_connect(app_, "window-removed", G_CALLBACK(windowRemovedSignal), this);
}

HalcyraApp::~HalcyraApp() {
    alive_.reset();
    // Destroying the windows below must not read as the last window closing.
    g_signal_handlers_disconnect_by_data(app_, this);
    while (GList* windows = gtk_application_get_windows(app_)) {
        gtk_window_destroy(GTK_WINDOW(windows->data));
    }
    // The menu bar's actions live on the application, and the bar and the dock menu
    // read the bridge.
    dockMenu_.reset();
    menuBar_.reset();
    bridge_.reset();
    diagnostics_.reset();
    g_object_unref(app_);
    delegate_.reset();
}

int HalcyraApp::run(int argc, char** argv) {
    return g_application_run(G_APPLICATION(app_), argc, argv);
}

int HalcyraApp::main(int argc, char** argv) {
    // Bind the main-thread executor to this thread before anything can post to it.
    processMainThread();
    // Like the delegate it makes, the application lives until the process ends: tasks
    // still under way when GTK returns may refer to it.
    auto* app = new HalcyraApp(Options{});
    return app->run(argc, argv);
}

void HalcyraApp::startupSignal(GApplication* application, gpointer data) noexcept {
    guarded("start-up", [&] { self(data)->startup(); });
    // Without a delegate there is nothing to show and nothing to stop.
    if (!self(data)->delegate_) g_application_quit(application);
}

void HalcyraApp::startup() {
    // Before any window is realized, and before the shell's own threads exist: it may
    // set GSK_RENDERER in the process environment.
    const RendererChoice renderer = rendererSetup::apply();
    // Creation comes first, before any window exists.
    delegate_ = std::make_unique<AppDelegate>(options_.services ? options_.services()
                                                                : AppDelegate::Services::live());
    delegate_->log(renderer.logLine);
    stepBackAsDefaultWithoutBus();
    delegate_->applicationWillFinishLaunching();
    shellStyle::install();
    // Before any web view exists: WebKit takes the extension's sandbox path only then.
    channels_ = std::make_unique<PageChannels>(
        webkit_web_context_get_default(),
        PageChannels::Options{.extensionDirectory = options_.extensionDirectory});
    channelsFollowUrl_ = delegate_->state().url.observe(
        [channels = channels_.get()](const std::optional<Url>& url) { channels->setAppUrl(url); });
    makeBridge();
    // The transcribers keep their model in this launch's own data folder.
    dictationEngines_ = PocketSphinxEngines::source(
        nullptr, OnDeviceTranscriber::Models{delegate_->paths().home / "speech-models",
                                             SpeechModelCatalog()});
    makeUpdater();
    g_signal_connect(app_, "notify::active-window", G_CALLBACK(activeWindowChanged), this);

    static const GActionEntry entries[] = {
        {"quit", quitAction, nullptr, nullptr, nullptr, {}},
        {"open-window", openWindowAction, "s", nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app_), entries, G_N_ELEMENTS(entries), this);
    const char* quitAccelerators[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app_, "app.quit", quitAccelerators);

    // Without windows GTK would end run() on its own; closing the last window must
    // instead reach the quit hand-off, so the application holds itself until it quits.
    g_application_hold(G_APPLICATION(app_));
    delegate_->applicationDidFinishLaunching();
}

void HalcyraApp::stepBackAsDefaultWithoutBus() {
    GApplication* application = G_APPLICATION(app_);
    if (g_application_get_dbus_object_path(application) != nullptr ||
        g_application_get_default() != application) {
        return;
    }
    // GTK 4.8 builds the D-Bus paths of its accessible objects from the default
    // application's object path as soon as that application is registered; one that
    // registered without a session bus has none, so every path comes out null and
    // GTK crashes when an object goes away (the first alert that closes), once a
    // display advertises an accessibility bus (su, sudo, ssh -X). Without a default
    // application GTK names the paths after the program instead, and assistive
    // technologies still reach every window. Nothing of ours needs the default: the
    // delegate's services took the application already.
    g_application_set_default(nullptr);
    delegate_->log(
        "accessibility: no session bus, so accessible objects are named after the program");
}

void HalcyraApp::activateSignal(GApplication*, gpointer data) noexcept {
    guarded("activation", [&] {
        auto* app = self(data);
        if (!app->delegate_) return;
        auto mains = app->windows(mainWindowId);
        if (mains.empty()) {
            app->openMainWindow();
        } else {
            gtk_window_present(mains.front());
        }
    });
}

void HalcyraApp::openSignal(GApplication*, GFile** files, gint count, const gchar*,
                            gpointer data) noexcept {
    guarded("opening", [&] {
        auto* app = self(data);
        std::vector<std::string> paths;
        for (gint i = 0; i < count; ++i) {
            gchar* path = g_file_get_path(files[i]);
            gchar* text = path != nullptr ? path : g_file_get_uri(files[i]);
            paths.emplace_back(text);
            g_free(text);
        }
        if (!app->delegate_) return;
        // A launch with folders still shows the shell; a running shell gets no new window.
        if (gtk_application_get_windows(app->app_) == nullptr) app->openMainWindow();
        app->delegate_->open(paths);
        if (app->bridge_) app->bridge_->open(app->delegate_->takeOpenedPaths());
    });
}

void HalcyraApp::shutdownSignal(GApplication*, gpointer data) noexcept {
    guarded("shutdown", [&] {
        auto* app = self(data);
        app->quitting_ = true;
        // The children stop, then a downloaded update goes in place (the exit gate's
        // work before exit).
        if (app->delegate_) app->delegate_->applicationWillTerminate();
    });
}

void HalcyraApp::queryEndSignal(GtkApplication*, gpointer data) noexcept {
    guarded("the session's end", [&] { self(data)->requestQuit(); });
}

void HalcyraApp::windowRemovedSignal(GtkApplication* application, GtkWindow*,
                                     gpointer data) noexcept {
    guarded("closing a window", [&] {
        if (gtk_application_get_windows(application) == nullptr) self(data)->requestQuit();
    });
}

void HalcyraApp::quitAction(GSimpleAction*, GVariant*, gpointer data) noexcept {
    guarded("quit", [&] { self(data)->requestQuit(); });
}

void HalcyraApp::activeWindowChanged(GObject*, GParamSpec*, gpointer data) noexcept {
    guarded("following the active window", [&] {
        if (auto* bridge = self(data)->bridge_.get()) bridge->activeWindowChanged();
    });
}

void HalcyraApp::present() {
    if (GtkWindow* window = gtk_application_get_active_window(app_)) {
        gtk_window_present(window);
    } else if (auto mains = windows(mainWindowId); !mains.empty()) {
        gtk_window_present(mains.front());
    }
}

void HalcyraApp::makeUpdater() {
    const Bundle* bundle = delegate_->bundle();
    updateDialogs_ = std::make_unique<UpdateDialogs>(
        bundle != nullptr ? ChildEnvironment::bundleVersion(*bundle).value_or("") : "");
    Updater::Services services;
    services.bundle = bundle;
    services.bridge = bridge_.get();
    // Every way out passes the gate, also a signal's while the main thread is stalled.
    services.atExit = [gate = delegate_->exitGate()](std::function<void()> action) {
        gate->beforeExit(std::move(action));
    };
    services.makeController = [this, bundle](
                                  const UpdateSettings& settings,
                                  UpdaterDelegate& delegate) -> std::unique_ptr<SoftwareUpdater> {
        const auto folder = bundle != nullptr ? bundle->bundlePath() : std::nullopt;
        if (!folder) return nullptr;
        SoftwareUpdater::Options options;
        options.terminate = [this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) requestQuit();
        };
        return std::make_unique<SoftwareUpdater>(
            *folder, ChildEnvironment::bundleBuildNumber(*bundle).value_or(""),
            settings.publicKey(), delegate_->defaults(), &delegate, updateDialogs_.get(),
            processMainThread(), std::move(options));
    };
    if (options_.adjustUpdater) options_.adjustUpdater(services);
    updater_ = std::make_unique<Updater>(std::move(services));
    AppDelegate* delegate = delegate_.get();
    delegate_->startUpdater = [this, delegate, bundle] {
        const UpdateSettings settings =
            bundle != nullptr ? UpdateSettings::live(*bundle) : UpdateSettings::from({});
        updater_->start(settings, [delegate](const std::string& line) { delegate->log(line); });
    };
}

void HalcyraApp::makeBridge() {
    const Paths& paths = delegate_->paths();
    MenuBridge::Services services;
    services.defaults = delegate_->defaults();
    services.logsFolder = paths.logs;
    services.dataFolder = paths.home;
    std::error_code ec;
    if (std::filesystem::is_directory(paths.resources, ec)) services.resources = paths.resources;
    services.channels = channels_.get();
    services.openUri = workspace::tryOpen;
    services.revealFile = workspace::tryReveal;
    services.chooseFolder = OpenPanels::chooseProjectFolder;
    services.setAppearance = [](std::optional<PageTheme> appearance) {
        GtkSettings* settings = gtk_settings_get_default();
        if (settings == nullptr) return;
        // GTK has a dark preference only: light is that preference off, and the
        // desktop's own choice comes back when the preference is reset.
        if (appearance) {
            g_object_set(settings, "gtk-application-prefer-dark-theme",
                         *appearance == PageTheme::dark ? TRUE : FALSE, nullptr);
        } else {
            gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
        }
    };
    services.activate = [this] { present(); };
    DiagnosticsExport::Services diagnostics = DiagnosticsExport::Services::live();
    diagnostics.paths = paths;
    if (delegate_->launch() != nullptr) diagnostics.launch = *delegate_->launch();
    diagnostics.bundle = delegate_->bundle();
    diagnostics.settings.bundle = delegate_->bundle();
    if (options_.adjustDiagnostics) options_.adjustDiagnostics(diagnostics);
    diagnostics_ = std::make_unique<DiagnosticsExport>(std::move(diagnostics));
    services.exportDiagnostics = [this](std::optional<Url> appURL, GtkWindow* window) {
        diagnostics_->exportInteractively(std::move(appURL), window);
    };
    services.reportIssue = [this](std::optional<Url> appURL, GtkWindow* window) {
        diagnostics_->reportIssue(std::move(appURL), window);
    };
    services.activeWindow = [this] { return gtk_application_get_active_window(app_); };
    services.checkForUpdates = [this] {
        if (updater_) updater_->checkForUpdates();
    };
    if (options_.adjustBridge) options_.adjustBridge(services);
    bridge_ = std::make_unique<MenuBridge>(std::move(services));
    AppDelegate* delegate = delegate_.get();
    bridge_->restartWorker = [delegate] { delegate->restartWorker(); };
    // Folders handed over with the launch itself.
    bridge_->open(delegate_->takeOpenedPaths());

    menuBar_ = std::make_unique<MenuBar>(
        app_, *bridge_,
        MenuBar::Hooks{
            .showAbout =
                [this] {
                    const Bundle* bundle = delegate_->bundle();
                    MenuBar::presentAbout(
                        gtk_application_get_active_window(app_),
                        bundle != nullptr ? bundle->infoDictionary() : nlohmann::json::object());
                },
            .openWindow =
                [this](const std::string& identifier) {
                    if (identifier == mainWindowId) {
                        openMainWindow();
                    } else if (identifier == keyboardShortcutsWindowId) {
                        showKeyboardShortcuts();
                    }
                }});
    gtk_application_set_menubar(app_, menuBar_->model());

    // Without a session bus (a bare display, CI) there is no tray to serve.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
        MenuBridge* bridge = bridge_.get();
        dockMenu_ = std::make_unique<DockMenu>(
            bus, [bridge] { return bridge->dockMenu(); },
            DockMenu::Options{.activate = [this] { present(); }});
    }
}

void HalcyraApp::openWindowAction(GSimpleAction*, GVariant* parameter, gpointer data) noexcept {
    guarded("opening a window", [&] {
        const std::string identifier = g_variant_get_string(parameter, nullptr);
        if (identifier == mainWindowId) {
            self(data)->openMainWindow();
        } else if (identifier == keyboardShortcutsWindowId) {
            self(data)->showKeyboardShortcuts();
        }
    });
}

void HalcyraApp::requestQuit() {
    // Once GTK is quitting, nothing is left to hand off.
    if (quitting_ || !delegate_) return;
    std::weak_ptr<bool> alive = alive_;
    const auto reply = delegate_->applicationShouldTerminate([this, alive] {
        if (alive.lock()) terminate();
    });
    if (reply == AppDelegate::TerminateReply::now) terminate();
}

void HalcyraApp::terminate() {
    if (quitting_) return;
    quitting_ = true;
    // run() returns after "shutdown", where the delegate does its last clean-up.
    g_application_quit(G_APPLICATION(app_));
}

GtkWindow* HalcyraApp::openMainWindow() {
    GtkWidget* window = gtk_application_window_new(app_);
    g_object_set_data(G_OBJECT(window), kWindowIdKey, const_cast<char*>(mainWindowId));
    gtk_window_set_title(GTK_WINDOW(window), "Halcyra");
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
    // The window's minimum size: it cannot be made smaller than 1000 by 700.
    gtk_widget_set_size_request(window, 1000, 700);
    // GTK 4.8 hides an application window's menu bar unless asked.
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    // The page's frames leave the heap large where GTK draws with cairo.
    IdleHeapTrim::attach(GTK_WINDOW(window));

    AppDelegate* delegate = delegate_.get();
    ContentView::Options content{
        .state = &delegate->state(),
        .logsURL = delegate->paths().logs,
        .onRetry = [delegate] { delegate->start(); },
        .onExportDiagnostics =
            [this] {
                if (bridge_) bridge_->perform(MenuCommand::exportDiagnostics);
            },
        .channels = channels_.get(),
        .dictation = DictationBridge::Services{.logsFolder = delegate->paths().logs,
                                               .engines = dictationEngines_}};
    // The menus follow every page view; support reads in app.log whether, and when,
    // the page finished loading.
    content.onWebView = [alive = std::weak_ptr<bool>(alive_), this](WebKitWebView* view,
                                                                    const Url& url) {
        if (alive.expired()) return;
        if (bridge_) bridge_->registerWebView(view, url);
        g_signal_connect_data(
            view, "load-changed", G_CALLBACK(onPageLoadChanged), new PageLoadLog{alive, this},
            [](gpointer data, GClosure*) { delete static_cast<PageLoadLog*>(data); },
            GConnectFlags(0));
    };
    content.onPageShown = [alive = std::weak_ptr<bool>(alive_), this](bool painted) {
        if (alive.expired() || !delegate_) return;
        delegate_->log(painted ? "page shown after its first paint"
                               : "page shown; no sign of its first paint 3 s after its load");
    };
    if (options_.adjustContent) options_.adjustContent(content);
    gtk_window_set_child(GTK_WINDOW(window), ContentView::create(std::move(content)));
    if (menuBar_ && delegate_) {
        // An open menu that stays open too long means the main thread is stuck.
        menuBar_->trackMenus(
            GTK_WINDOW(window), [delegate] { delegate->menuBeganTracking(); },
            [delegate] { delegate->menuEndedTracking(); });
    }
    gtk_window_present(GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

GtkWindow* HalcyraApp::showKeyboardShortcuts() {
    auto existing = windows(keyboardShortcutsWindowId);
    if (!existing.empty()) {
        gtk_window_present(existing.front());
        return existing.front();
    }
    GtkWidget* window = gtk_application_window_new(app_);
    g_object_set_data(G_OBJECT(window), kWindowIdKey, const_cast<char*>(keyboardShortcutsWindowId));
    gtk_window_set_title(GTK_WINDOW(window), "Keyboard Shortcuts");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 720);
    gtk_window_set_child(GTK_WINDOW(window), KeyboardShortcutsView::create());
    gtk_window_present(GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

std::vector<GtkWindow*> HalcyraApp::windows(const std::string& identifier) const {
    std::vector<GtkWindow*> found;
    for (GList* item = gtk_application_get_windows(app_); item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (windowIdentifier(window) == identifier) found.push_back(window);
    }
    return found;
}

std::string HalcyraApp::windowIdentifier(GtkWindow* window) {
    const auto* identifier =
        static_cast<const char*>(g_object_get_data(G_OBJECT(window), kWindowIdKey));
    return identifier != nullptr ? identifier : "";
}

}  // namespace halcyra

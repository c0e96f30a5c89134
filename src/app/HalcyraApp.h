#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ContentView.h"
#include "app/DiagnosticsExport.h"
#include "app/MenuBar.h"
#include "app/MenuBridge.h"
#include "app/PageChannels.h"
#include "app/UpdateDialogs.h"
#include "app/Updater.h"

namespace halcyra {

// The GTK application: "com.halcyra.app", unique per session bus (a second launch
// hands its folders to the running one and exits), non-unique when no session bus can
// be reached. It creates the AppDelegate at start-up, before any window, and connects
// GTK's life to it:
//   startup      creation, "NSQuitAlwaysKeepsWindows", the app.quit and
//                app.open-window actions, then the launch steps;
//   activate     a main window when none is open, else the newest one is presented;
//   open         folders go to the delegate (a main window is made only when none is open);
//   quit         app.quit (Ctrl+Q, or `gapplication action com.halcyra.app quit`), the
//                last window closing and the session's end all ask the delegate, which
//                answers now or later;
//   shutdown     the delegate's last clean-up.
// Windows: "main" (title "Halcyra", at least 1000 by 700, 1440 by 900 at first; any
// number may be open) and "keyboard-shortcuts" (one at most, 480 by 720).
//
// Thread affinity: the main thread. GTK's callbacks are noexcept trampolines; an
// exception thrown below one is logged as a warning.
class HalcyraApp {
public:
    static constexpr const char* mainWindowId = "main";
    static constexpr const char* keyboardShortcutsWindowId = "keyboard-shortcuts";

    struct Options {
        std::string applicationId = "com.halcyra.app";
        // None: unique when SessionBus::reachable().
        std::optional<bool> unique;
        // Made at start-up, in the primary instance only; empty: Services::live().
        std::function<AppDelegate::Services()> services;
        // Passed to every main window's content (tests shorten the boot poll, say).
        std::function<void(ContentView::Options&)> adjustContent;
        // Adjusts the menu bridge's services before the bridge is made (tests give it
        // their own defaults and seams).
        std::function<void(MenuBridge::Services&)> adjustBridge;
        // Adjusts the diagnostics dialogs' services (tests answer the mail program).
        std::function<void(DiagnosticsExport::Services&)> adjustDiagnostics;
        // Where the page channels' web process extension is; none: the bundle's.
        std::optional<std::filesystem::path> extensionDirectory;
        // Adjusts the updater's services (tests give their own controller).
        std::function<void(Updater::Services&)> adjustUpdater;
    };

    explicit HalcyraApp(Options options);
    ~HalcyraApp();
    HalcyraApp(const HalcyraApp&) = delete;
    HalcyraApp& operator=(const HalcyraApp&) = delete;

    // g_application_run: returns when the application has terminated (or, in a second
    // instance, once the running one has its request).
    int run(int argc, char** argv);

    // The program: runs an application that is never destroyed (the process ends with
    // its status) and returns that status.
    static int main(int argc, char** argv);

    GtkApplication* application() const { return app_; }
    // Null before start-up (and in a second instance).
    AppDelegate* delegate() const { return delegate_.get(); }
    // The menu bridge; null before start-up (and in a second instance).
    MenuBridge* bridge() const { return bridge_.get(); }
    // The diagnostics dialogs; null before start-up.
    DiagnosticsExport* diagnostics() const { return diagnostics_.get(); }
    Updater* updater() const { return updater_.get(); }

    // A new main window, shown.
    GtkWindow* openMainWindow();
    // The keyboard-shortcuts window, made when missing, presented.
    GtkWindow* showKeyboardShortcuts();
    // The open windows with that identifier, newest first.
    std::vector<GtkWindow*> windows(const std::string& identifier) const;
    // "main", "keyboard-shortcuts", or empty for a window that is not the shell's.
    static std::string windowIdentifier(GtkWindow* window);
    // A termination request, as app.quit makes one.
    void requestQuit();
    // True once GTK has been told to quit (run() returns at its next turn).
    bool isQuitting() const { return quitting_; }

private:
    static void startupSignal(GApplication* app, gpointer data) noexcept;
    static void activateSignal(GApplication* app, gpointer data) noexcept;
    static void openSignal(GApplication* app, GFile** files, gint count, const gchar* hint,
                           gpointer data) noexcept;
    static void shutdownSignal(GApplication* app, gpointer data) noexcept;
    static void queryEndSignal(GtkApplication* app, gpointer data) noexcept;
    static void windowRemovedSignal(GtkApplication* app, GtkWindow* window, gpointer data) noexcept;
    static void quitAction(GSimpleAction* action, GVariant* parameter, gpointer data) noexcept;
    static void openWindowAction(GSimpleAction* action, GVariant* parameter,
                                 gpointer data) noexcept;
    static void activeWindowChanged(GObject* app, GParamSpec*, gpointer data) noexcept;
    void makeBridge();
    void makeUpdater();
    void present();

    void startup();
    // Without a session bus the application stops being GLib's default application,
    // so that GTK's accessibility gets usable object paths (and says so in app.log).
    void stepBackAsDefaultWithoutBus();
    void terminate();

    Options options_;
    GtkApplication* app_;
    std::unique_ptr<AppDelegate> delegate_;
    // The page's channels on the default web context: made before the first web view
    // and kept pointed at the current page address.
    std::unique_ptr<PageChannels> channels_;
    Subscription channelsFollowUrl_;
    // The one bridge between the pages and the menus; made after the channels.
    std::unique_ptr<MenuBridge> bridge_;
    // Export Diagnostics and Report an Issue, over the delegate's folders.
    std::unique_ptr<DiagnosticsExport> diagnostics_;
    // Where every page's dictation gets its engines and languages; null: none.
    std::shared_ptr<DictationEngineSource> dictationEngines_;
    // What the person sees of updates; outlives the updater that uses it.
    std::unique_ptr<UpdateDialogs> updateDialogs_;
    // The one owner of the update controller; made after the bridge it reports to.
    std::unique_ptr<Updater> updater_;
    // The menu bar over the bridge; destroyed before it.
    std::unique_ptr<MenuBar> menuBar_;
    // The tray icon's menu, on the session bus the application is registered on.
    std::unique_ptr<DockMenu> dockMenu_;
    // Set once GTK has been told to quit: later requests are for a dying application.
    bool quitting_ = false;
    // Lets callbacks that may outlive this object (the delegate's reply) tell.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra

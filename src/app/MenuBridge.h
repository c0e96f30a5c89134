#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/DockMenu.h"
#include "app/PageChannels.h"
#include "core/base/Observable.h"
#include "core/base/ThreadAffinity.h"
#include "core/base/Url.h"
#include "core/menu/MenuCommand.h"
#include "core/menu/MenuContext.h"
#include "core/menu/MenuProject.h"
#include "core/menu/PageState.h"
#include "core/menu/PageTheme.h"
#include "core/menu/PageZoom.h"
#include "core/menu/RecentProjects.h"
#include "core/platform/UserDefaults.h"
#include "core/supervision/LogFile.h"

namespace halcyra {

// The one object that connects the page with the native menus: which page window is
// current, what its page last reported, the zoom all windows share, the recent
// projects, and what every menu command does.
//
// Pages report their state on the "halcyraMenu" channel (served through PageChannels,
// main frame of the app origin only); the shell runs commands in a page through
// `window.halcyraMenu.run`. The menu bar, the keyboard-shortcuts window and the dock
// menu observe the properties below; a property set to an equal value tells nobody.
//
// Thread affinity: the main thread, for everything. Work that waits (a page's
// answer, a panel, a dialog) continues in later callbacks on the main loop; no
// operation blocks.
class MenuBridge {
public:
    static constexpr char kChannel[] = "halcyraMenu";
    static constexpr char kNotThePage[] = "Only the Halcyra page can use the menu bridge.";
    static constexpr char kUnknownRequest[] = "Unknown request.";
    static constexpr char kMalformedState[] = "Malformed state.";
    // The largest answer the shell takes from a page, in UTF-16 code units of its JSON
    // text (so at most three times as many bytes). Every answer the shell reads (a
    // state, the build targets) is far smaller.
    static constexpr std::size_t kAnswerLimit = 1'048'576;
    // The script the shell runs in a page for each command; "cmd" holds the command.
    // The page's answer comes back as JSON text, measured in the page: a larger one
    // than kAnswerLimit never crosses to the shell, where converting it would hold the
    // main thread, and fails the call instead.
    static constexpr char kRunScript[] =
        "const answer = window.halcyraMenu ? await window.halcyraMenu.run(cmd) : null;\n"
        "const json = JSON.stringify(answer);\n"
        "if (json !== undefined && json.length > 1048576)\n"
        "  throw new Error('the answer is larger than 1048576 characters');\n"
        "return json === undefined ? null : json;";

    // Where the bridge's actions reach the rest of the system. Every function may be
    // empty: the action then does nothing.
    struct Services {
        // Where zoom and recent projects persist. Must outlive the bridge.
        UserDefaults* defaults = nullptr;
        // menu.log goes here; "Open Logs Folder" opens it.
        std::filesystem::path logsFolder;
        // "Open Data Folder".
        std::filesystem::path dataFolder;
        // The application's resources (acknowledgements); none without a bundle.
        std::optional<std::filesystem::path> resources;
        // The page channels the "halcyraMenu" channel is served through; null: pages
        // cannot report (tests of the commands alone).
        PageChannels* channels = nullptr;
        // Opens an address (a folder's file: address, the help page) with the desktop
        // and answers, on the main thread, whether an application took it; when none
        // did, the bridge tells the person which path or address to open by hand.
        std::function<void(const std::string& uri, std::function<void(bool opened)> done)> openUri;
        // Shows a file selected in the file manager and answers like `openUri`.
        std::function<void(const std::filesystem::path& file, std::function<void(bool shown)> done)>
            revealFile;
        // Asks the person for a project folder, modal on the window when there is one.
        std::function<void(GtkWindow* window,
                           std::function<void(std::optional<std::filesystem::path>)> done)>
            chooseFolder;
        // The application's appearance: none follows the desktop.
        std::function<void(std::optional<PageTheme> appearance)> setAppearance;
        // Brings the application to the front.
        std::function<void()> activate;
        // The diagnostics dialogs, with the bridge's app address and help window.
        std::function<void(std::optional<Url> appURL, GtkWindow* window)> exportDiagnostics;
        std::function<void(std::optional<Url> appURL, GtkWindow* window)> reportIssue;
        // Sends one build file to the upload address and completes on the main thread
        // with none, or the failure's sentence; empty: BuildUploader on the blocking
        // pool.
        std::function<void(const std::filesystem::path& file, const std::string& targetId,
                           const Url& address,
                           std::function<void(std::optional<std::string> failure)> done)>
            upload;
        // The system beep; empty: GDK's.
        std::function<void()> beep;
        // A user-initiated update check.
        std::function<void()> checkForUpdates;
        // The window the key-window rules start from (GTK's active window).
        std::function<GtkWindow*()> activeWindow;
    };

    explicit MenuBridge(Services services);
    ~MenuBridge();
    MenuBridge(const MenuBridge&) = delete;
    MenuBridge& operator=(const MenuBridge&) = delete;

    // The state of the current window's page.
    ObservableProperty<std::optional<PageState>> page;
    // A current window with a live web view exists.
    ObservableProperty<bool> hasWindow{false};
    ObservableProperty<bool> canGoBack{false};
    ObservableProperty<bool> canGoForward{false};
    // The page zoom of all windows ("menu.pageZoom").
    ObservableProperty<PageZoom> zoom;
    // Recent projects ("menu.recentProjects").
    ObservableProperty<RecentProjects> recents;
    ObservableProperty<bool> uploading{false};
    ObservableProperty<bool> canCheckForUpdates{false};
    // Restarts the worker; does nothing until the application replaces it.
    std::function<void()> restartWorker = [] {};

    // Registers a page web view with the application address it shows.
    void registerWebView(WebKitWebView* view, const Url& appURL);
    MenuContext context() const;
    // The current record's application address, else the last registered record's.
    std::optional<Url> appURL() const;
    // The current web view's window, else the active window, else null.
    GtkWindow* helpWindow() const;
    // The current record's live web view, or null.
    WebKitWebView* currentWebView() const;

    using PageAnswer = std::function<void(std::optional<nlohmann::json>)>;
    // Runs one command in the page of `view`; `done` (may be empty) gets the page's
    // answer, or none when the page has no hook, the call failed (logged to
    // menu.log; an answer above kAnswerLimit is such a failure), its answer nests
    // deeper than maxJsonDepth, or the view went away. Never fails towards the caller.
    void callPage(const PageCommand& command, WebKitWebView* view, PageAnswer done = {});

    // Runs one menu command, whether or not its enabling rule holds now.
    void perform(MenuCommand command);
    // A command's page command, or its fallback path.
    void runOnPage(MenuCommand command);
    // Loads an application path ("/settings", "/projects/x") in the current window.
    // Only an address of the window's application origin is loaded: a path that
    // names another host ("//host/x") or a full address elsewhere loads nothing.
    void loadInCurrent(const std::string& path);
    void setZoom(PageZoom newZoom);
    void setTheme(PageTheme theme);
    void openRecent(const MenuProject& project);
    // Folders handed to the application (file system paths or file: addresses).
    void open(const std::vector<std::string>& paths);
    void chooseAndOpenFolder();
    // Uploads a build to one of the open project's platforms: asks the page for its
    // targets, lets the person choose a file (and a platform when several fit), and
    // tells the page how it went. Starts a main-thread task and returns; while one
    // runs, `uploading` is true and another start only beeps.
    void uploadBuild();
    void showAcknowledgements();
    // "Clear Menu": no recent projects, and the stored key removed.
    void clearRecents();
    // A new dock menu for this moment.
    std::vector<DockMenuItem> dockMenu();

    // Folders waiting for the first page state.
    const std::vector<std::filesystem::path>& pendingFolders() const { return pendingFolders_; }
    // Appends one line to menu.log.
    void log(const std::string& line);
    // The application's active window changed (or a window became active).
    void activeWindowChanged();

private:
    struct Registered;

    void handleMessage(WebKitWebView* view, const PageMessage& message, PageChannels::Reply reply);
    std::shared_ptr<Registered> liveRecordFor(WebKitWebView* view) const;
    void dropDeadRecords();
    void pickCurrent(const std::shared_ptr<Registered>& preferred);
    void publishCurrent();
    void requestState(const std::shared_ptr<Registered>& record);
    void received(const PageState& state, WebKitWebView* view);
    void openFolders(std::vector<std::filesystem::path> folders);
    void load(const std::string& path, const std::shared_ptr<Registered>& record);
    void applyAppearance(PageTheme theme);
    // Hands an address or a file to the desktop; when nothing takes it, one alert
    // names it on the help window of that moment.
    void openWithDesktop(const std::string& uri);
    void revealWithDesktop(const std::filesystem::path& file);
    // Runs with `uploading` set, and clears it on every way out.
    asio::awaitable<void> uploadFlow(std::weak_ptr<bool> alive, std::shared_ptr<Registered> record,
                                     std::string projectName);
    void beep() const;

    static void onHistoryChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer,
                                 gpointer self) noexcept;

    ThreadAffinity affinity_;
    Services services_;
    std::shared_ptr<LogFile> log_;
    std::vector<std::shared_ptr<Registered>> windows_;
    std::shared_ptr<Registered> current_;
    std::vector<std::filesystem::path> pendingFolders_;
    // The appearance the bridge last set; none: the desktop's.
    std::optional<PageTheme> appearance_;
    // Lets callbacks that outlive a call (page answers, panels) tell.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra

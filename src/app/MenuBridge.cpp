/*
 * Tracks the registered page views, picks one as current and publishes its state through
 * observable properties. A page's state arrives either as a channel message in handleMessage or as
 * the answer to requestState; both paths end in received, which stores it on the view's record,
 * refreshes the recent projects and the appearance, and releases folders that were waiting for a
 * page. Commands flow the other way: perform uses the shell's services or goes through runOnPage,
 * which calls into the page once it has reported a state and loads an address before that. Work
 * that finishes later holds a weak pointer to alive_ and tests it before touching the bridge.
 */
#include "app/MenuBridge.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "app/Alerts.h"
#include "app/GtkCallbacks.h"
#include "app/MenuBridgeRecord.h"
#include "app/Workspace.h"
#include "core/base/BoundedJson.h"
#include "core/base/Utf8.h"
#include "core/platform/MainThread.h"
#include "core/shell/HelpLinks.h"
#include "core/shell/LinkPolicy.h"

namespace halcyra {
namespace {

// A view outside a widget tree has no root, and a root need not be a window; both give null, as a
// null view does. Callers can therefore pass currentWebView() without checking it.
GtkWindow* windowOf(WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
    return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// The error_code overload reports a missing or unreadable path as false instead of throwing.
bool isDirectory(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

// A folder the file manager shows as one item (an application bundle) is a file to
// the person, never a project folder.
bool isPackage(const std::filesystem::path& path) {
    // Only the last suffix counts: "Tool.app" is a package, while "Tool.app.old" has the extension
    // ".old" and stays a folder.
    return path.extension() == ".app";
}

// A path given to the application: a plain path, or a file: address.
std::optional<std::filesystem::path> localPath(const std::string& text) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (text.rfind("file:", 0) == 0) {
        // Decodes percent escapes as well, so "a%20b" becomes "a b", and gives null for a
        // malformed address. The returned string belongs to the caller, hence the copy into a path
        // before g_free.
        gchar* path = g_filename_from_uri(text.c_str(), nullptr, nullptr);
        if (path == nullptr) return std::nullopt;
        std::filesystem::path result(path);
        g_free(path);
        return result;
    }
    // Addresses with any other scheme are turned away here, so they are never looked up on disk as
    // relative paths.
    if (text.empty() || text.find("://") != std::string::npos) return std::nullopt;
    return std::filesystem::path(text);
}

// Names a command for the log lines of finishCall; a command without that key is logged as "?".
std::string commandName(const PageCommand& command) {
    const auto it = command.find("command");
    return it != command.end() ? it->second : "?";
}

}  // namespace

// The log path is read from services_, not from the parameter, which has been moved from by then.
// This relies on services_ being declared before log_ in the class, because members are
// initialized in declaration order.
MenuBridge::MenuBridge(Services services)
    : services_(std::move(services)),
      log_(std::make_shared<LogFile>(services_.logsFolder / "menu.log")) {
    // Without defaults, zoom and recents keep their default-constructed values and nothing is
    // persisted later.
    if (services_.defaults != nullptr) {
        zoom.set(PageZoom::load(*services_.defaults));
        recents.set(RecentProjects::load(*services_.defaults));
    }
}

// alive_ goes first, so that callbacks still queued on the main loop find it expired and do
// nothing once the records and the bridge are gone.
MenuBridge::~MenuBridge() {
    alive_.reset();
    current_.reset();
    windows_.clear();
}

void MenuBridge::log(const std::string& line) {
    log_->line(line);
}

// --- registration and the current window ------------------------------------------

void MenuBridge::registerWebView(WebKitWebView* view, const Url& appURL) {
    affinity_.assertOwnerThread();
    if (view == nullptr) return;
    dropDeadRecords();
    // Registering a view again only changes its address. Going on would give it a second record
    // and a second history handler.
    if (auto existing = liveRecordFor(view)) {
        existing->appURL = appURL;
        return;
    }
    if (services_.channels != nullptr) {
        services_.channels->serve(
            view, kChannel, kNotThePage,
            [this, alive = std::weak_ptr<bool>(alive_), view](const PageMessage& message,
                                                              PageChannels::Reply reply) {
                // The handler can be called after the bridge is gone, so alive is tested before
                // this is used. The page still gets a reply, a failure, rather than a promise left
                // open.
                if (alive.expired()) {
                    reply(ChannelResult::failure(kNotThePage));
                    return;
                }
                handleMessage(view, message, std::move(reply));
            },
            kUnknownRequest);
    }
    // A new view starts at the zoom the other windows already have; later changes reach it through
    // setZoom.
    webkit_web_view_set_zoom_level(view, zoom.get().value());

    auto record = std::make_shared<Registered>(view, appURL);
    // Finalization is no place to publish: the choice runs on a later turn.
    record->gone = [this, alive = std::weak_ptr<bool>(alive_)] {
        processMainThread().post([this, alive] {
            if (!alive.expired()) pickCurrent(nullptr);
        });
    };
    record->history = webkit_web_view_get_back_forward_list(view);
    // The bridge travels as the raw user data, which onHistoryChanged casts back to a MenuBridge.
    record->historyHandler = g_signal_connect(record->history, "changed",
                                              G_CALLBACK(&MenuBridge::onHistoryChanged), this);
    // The record must be in the list before pickCurrent runs, because the match with the active
    // window looks only there. Passing it as preferred does not make it current by itself: an
    // active window with a page, or a current page that is still live, wins over it.
    windows_.push_back(record);
    pickCurrent(record);

    // The job holds the record weakly, so it does not prolong the record's life: when the record
    // is gone before this turn comes, lock() fails and no page is asked.
    processMainThread().post(
        [this, alive = std::weak_ptr<bool>(alive_), weak = std::weak_ptr<Registered>(record)] {
            if (alive.expired()) return;
            if (auto target = weak.lock()) requestState(target);
        });
}

// GLib calls this from C code, through which no C++ exception may unwind; hence the guarded body.
// It publishes the current record whichever view's history changed, which costs little because
// properties set to equal values tell nobody.
void MenuBridge::onHistoryChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer,
                                  gpointer self) noexcept {
    guarded("following a page's history",
            [&] { static_cast<MenuBridge*>(self)->publishCurrent(); });
}

// Matches on the live view, so a record whose view is gone is never returned, not even for a null
// argument. The shared pointer keeps the record alive while the caller works with it.
std::shared_ptr<MenuBridge::Registered> MenuBridge::liveRecordFor(WebKitWebView* view) const {
    for (const auto& record : windows_) {
        if (record->live() != nullptr && record->live() == view) return record;
    }
    return nullptr;
}

// Trims only windows_. current_ may still hold a dropped record until pickCurrent replaces it,
// which is why currentWebView asks live() instead of assuming a view.
void MenuBridge::dropDeadRecords() {
    std::erase_if(windows_, [](const auto& record) { return record->live() == nullptr; });
}

void MenuBridge::activeWindowChanged() {
    affinity_.assertOwnerThread();
    pickCurrent(nullptr);
}

// Chooses in a fixed order: the page in the active window, the current page if still live, the
// preferred record, then the one registered last. With pages A and B, A current and a window
// without a page active, the first step finds nothing and A stays, so menu commands keep acting on
// it.
void MenuBridge::pickCurrent(const std::shared_ptr<Registered>& preferred) {
    dropDeadRecords();
    std::shared_ptr<Registered> chosen;
    // GTK has one notion for what the key and the main window are: the active one.
    GtkWindow* active = services_.activeWindow ? services_.activeWindow() : nullptr;
    // The null test matters beyond the missing window: windowOf gives null for a view outside a
    // window, and comparing that with a null active window would count as a match.
    if (active != nullptr) {
        for (const auto& record : windows_) {
            if (windowOf(record->live()) == active) {
                chosen = record;
                break;
            }
        }
    }
    if (!chosen && current_ && current_->live() != nullptr) chosen = current_;
    if (!chosen && preferred) chosen = preferred;
    if (!chosen && !windows_.empty()) chosen = windows_.back();
    // Publishes even when the choice is unchanged, since the record's history or state may have
    // moved on.
    current_ = chosen;
    publishCurrent();
}

// The page property takes the last state stored on the record, so switching windows updates the
// menus at once, without asking the page again. With no live view the window and history flags all
// become false.
void MenuBridge::publishCurrent() {
    WebKitWebView* view = currentWebView();
    hasWindow.set(view != nullptr);
    canGoBack.set(view != nullptr && webkit_web_view_can_go_back(view));
    canGoForward.set(view != nullptr && webkit_web_view_can_go_forward(view));
    page.set(current_ ? current_->state : std::nullopt);
}

WebKitWebView* MenuBridge::currentWebView() const {
    return current_ ? current_->live() : nullptr;
}

// Copies the properties into plain values for the enabling rules; later changes do not reach a
// context already taken. hasWindow and hasPage differ: a window whose page has not yet reported a
// state has the first but not the second.
MenuContext MenuBridge::context() const {
    const auto& state = page.get();
    return MenuContext{.hasWindow = hasWindow.get(),
                       .hasPage = state.has_value(),
                       .hasProject = state.has_value() && state->project.has_value(),
                       .canGoBack = canGoBack.get(),
                       .canGoForward = canGoForward.get(),
                       .zoom = zoom.get().value(),
                       .uploading = uploading.get(),
                       .canCheckForUpdates = canCheckForUpdates.get()};
}

std::optional<Url> MenuBridge::appURL() const {
    if (current_) return current_->appURL;
    if (!windows_.empty()) return windows_.back()->appURL;
    return std::nullopt;
}

GtkWindow* MenuBridge::helpWindow() const {
    if (GtkWindow* window = windowOf(currentWebView())) return window;
    return services_.activeWindow ? services_.activeWindow() : nullptr;
}

// --- the channel ------------------------------------------------------------------

void MenuBridge::handleMessage(WebKitWebView* view, const PageMessage& message,
                               PageChannels::Reply reply) {
    affinity_.assertOwnerThread();
    // From here each path replies exactly once. Frame, view and origin are checked before the body
    // is looked at, so a message from an embedded frame or another origin learns nothing about
    // which requests exist.
    if (!message.isMainFrame) return reply(ChannelResult::failure(kNotThePage));
    const auto record = liveRecordFor(view);
    if (!record) return reply(ChannelResult::failure(kNotThePage));
    // The address is read from the record on each message, because registering the view again may
    // have changed it.
    if (!LinkPolicy::isAppOrigin(message.origin, record->appURL)) {
        return reply(ChannelResult::failure(kNotThePage));
    }
    const auto& body = message.body;
    if (!body.is_object() || body.empty()) return reply(ChannelResult::failure(kUnknownRequest));
    const auto type = body.find("type");
    // The string test is also what allows get_ref below, which throws when the value has another
    // type.
    if (type == body.end() || !type->is_string()) {
        return reply(ChannelResult::failure(kUnknownRequest));
    }
    const auto& name = type->get_ref<const std::string&>();
    if (name == "state") {
        auto state = PageState::fromMessage(body);
        if (!state) return reply(ChannelResult::failure(kMalformedState));
        // The state is applied before the reply goes out, so the properties are already up to date
        // when the page hears of success.
        received(*state, view);
        return reply(ChannelResult::success({{"ok", true}}));
    }
    if (name == "uploadBuild") {
        // The page gets its answer at once; the flow reports back on its own.
        uploadBuild();
        return reply(ChannelResult::success({{"ok", true}}));
    }
    reply(ChannelResult::failure(kUnknownRequest));
}

// Asks the page for its state instead of waiting for a message. A missing or malformed answer
// leaves the stored state as it was. Both the record and its view are tested again afterwards,
// because a record can outlast its view while the bridge still holds it.
void MenuBridge::requestState(const std::shared_ptr<Registered>& record) {
    WebKitWebView* view = record->live();
    if (view == nullptr) return;
    const PageCommand command{{"command", "state"}};
    callPage(command, view,
             [this, alive = std::weak_ptr<bool>(alive_),
              weak = std::weak_ptr<Registered>(record)](std::optional<nlohmann::json> answer) {
                 if (alive.expired() || !answer) return;
                 auto target = weak.lock();
                 if (!target || target->live() == nullptr) return;
                 if (auto state = PageState::fromMessage(*answer)) received(*state, target->live());
             });
}

// Common end of both ways a state arrives. A view that is no longer registered is ignored, so a
// late report changes nothing.
void MenuBridge::received(const PageState& state, WebKitWebView* view) {
    const auto record = liveRecordFor(view);
    if (!record) return;
    record->state = state;

    // Works on a new value and compares it with the old one, so a page that repeats the same state
    // causes no write to the defaults.
    const RecentProjects updated = recents.get().updated(state);
    if (!(updated == recents.get())) {
        recents.set(updated);
        if (services_.defaults != nullptr) updated.store(*services_.defaults);
    }
    applyAppearance(state.theme);
    // A state from a background window stays on its record until pickCurrent selects it, while the
    // recent projects and the appearance above follow whichever page reported last.
    if (record == current_) publishCurrent();

    if (!pendingFolders_.empty()) {
        // The exchange empties the member before the job is posted; a second report arriving
        // before the job runs would otherwise open the same folders twice. The job acts on
        // whichever window is current when it runs.
        auto folders = std::exchange(pendingFolders_, {});
        processMainThread().post(
            [this, alive = std::weak_ptr<bool>(alive_), folders = std::move(folders)]() mutable {
                if (!alive.expired()) openFolders(std::move(folders));
            });
    }
}

// The system theme is stored as none. Since appearance_ starts as none, a first report of the
// system theme calls nothing, and a repeated theme calls the service only once.
void MenuBridge::applyAppearance(PageTheme theme) {
    const std::optional<PageTheme> wanted =
        theme == PageTheme::system ? std::nullopt : std::optional<PageTheme>(theme);
    if (wanted == appearance_) return;
    appearance_ = wanted;
    if (services_.setAppearance) services_.setAppearance(wanted);
}

// Only the first folder is opened, and without a live current view the list is dropped.
void MenuBridge::openFolders(std::vector<std::filesystem::path> folders) {
    if (folders.empty()) return;
    WebKitWebView* view = currentWebView();
    if (view == nullptr) return;
    // The page takes text: a folder whose name is not UTF-8 cannot be named to it.
    if (!isValidUtf8(folders.front().string())) {
        // callPage repairs its strings by itself, which here would send a path different from the
        // one on disk. Returning first prevents that; only the log line uses the repaired name.
        log("menu: " + repairUtf8(folders.front().string()) +
            " cannot be opened: its name is not UTF-8");
        return;
    }
    // With three folders the log says "3 folders opened" and names the first; the other two are
    // not opened later.
    if (folders.size() > 1) {
        log("menu: " + std::to_string(folders.size()) + " folders opened; using " +
            folders.front().string());
    }
    callPage({{"command", "openFolder"}, {"folder", folders.front().string()}}, view);
}

// --- calling the page -------------------------------------------------------------

namespace {

// Carries one call through WebKit's untyped user data. callPage allocates it and finishCall takes
// ownership back. bridge may be used only while alive has not expired, because a page can answer
// after the bridge is gone.
struct PendingCall {
    std::weak_ptr<bool> alive;
    MenuBridge* bridge;
    std::string command;
    MenuBridge::PageAnswer done;
};

void finishCall(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    // Taking ownership first frees the call on every way out, including when the bridge no longer
    // exists.
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    std::optional<nlohmann::json> answer;
    guarded("reading a page's answer", [&] {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
            const std::string reason = error != nullptr ? error->message : "unknown error";
            if (error != nullptr) g_error_free(error);
            if (!call->alive.expired()) {
                call->bridge->log("menu: " + call->command + " failed: " + reason);
            }
            // Leaves only the lambda: done is still called below, with none as its answer.
            return;
        }
        // The page's answer is its JSON text (kRunScript); anything else is none. The
        // script measured it already, but a page may have replaced JSON.stringify.
        if (jsc_value_is_string(value)) {
            char* json = jsc_value_to_string(value);
            const std::string_view text = json != nullptr ? json : "";
            // The limit counts UTF-16 code units but size() counts UTF-8 bytes, and one unit needs
            // at most three bytes. So text above 3,145,728 bytes is certainly over the limit, and
            // text within the limit is never refused here.
            if (text.size() > 3 * MenuBridge::kAnswerLimit) {
                if (!call->alive.expired()) {
                    call->bridge->log("menu: " + call->command +
                                      " failed: the answer is larger than " +
                                      std::to_string(MenuBridge::kAnswerLimit) + " characters");
                }
            } else if (auto parsed = parseBoundedJson(text); parsed && !parsed->is_null()) {
                // An answer nested deeper than any the shell reads counts as none.
                answer = std::move(*parsed);
            }
            // text only views this buffer, so it is freed after parsing.
            g_free(json);
        }
        g_object_unref(value);
    });
    // The callback usually captures the bridge, so it is dropped when the bridge is gone. A caller
    // must not rely on done for cleanup that has to happen in any case.
    if (call->done && !call->alive.expired()) {
        guarded("taking a page's answer", [&] { call->done(std::move(answer)); });
    }
}

}  // namespace

void MenuBridge::callPage(const PageCommand& command, WebKitWebView* view, PageAnswer done) {
    affinity_.assertOwnerThread();
    // With a null view, done runs before callPage returns; otherwise it runs later from the main
    // loop. Callers have to cope with both.
    if (view == nullptr) {
        if (done) done(std::nullopt);
        return;
    }
    // WebKit takes a{sv} (not a{ss}) for an object argument.
    GVariantBuilder dictionary;
    g_variant_builder_init(&dictionary, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [key, value] : command) {
        // GVariant strings must be UTF-8; a page gets the repaired text.
        const std::string text = repairUtf8(value);
        g_variant_builder_add(&dictionary, "{sv}", repairUtf8(key).c_str(),
                              g_variant_new_string(text.c_str()));
    }
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    // The inner dictionary becomes the single argument "cmd", so requestState's command reaches
    // the script as an object whose "command" is "state". The outer builder takes over the value
    // that ending the inner one produces.
    g_variant_builder_add(&arguments, "{sv}", "cmd", g_variant_builder_end(&dictionary));
    // Ownership passes to finishCall through the raw pointer; nothing here may delete or use the
    // call after it is handed to WebKit.
    auto* call = new PendingCall{alive_, this, commandName(command), std::move(done)};
    // The length -1 marks the script as null-terminated. The null world name runs it in the page's
    // own script world, where the page's window.halcyraMenu is visible.
    webkit_web_view_call_async_javascript_function(view, kRunScript, -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, &finishCall, call);
}

// --- commands ---------------------------------------------------------------------

void MenuBridge::perform(MenuCommand command) {
    affinity_.assertOwnerThread();
    // Posts work that may open a dialog, so perform returns before the dialog appears. The wrapper
    // tests alive for the work it runs, which is why the lambdas passed in can capture this alone.
    const auto later = [this](std::function<void()> work) {
        processMainThread().post([alive = std::weak_ptr<bool>(alive_), work = std::move(work)] {
            if (!alive.expired()) work();
        });
    };
    // A folder that does not exist yet is skipped silently, without the alert that openWithDesktop
    // shows when opening fails.
    const auto openFolder = [this](const std::filesystem::path& folder) {
        if (isDirectory(folder)) openWithDesktop(workspace::fileUri(folder));
    };
    switch (command) {
        case MenuCommand::checkForUpdates:
            if (services_.checkForUpdates) services_.checkForUpdates();
            return;
        case MenuCommand::restartWorker:
            if (restartWorker) restartWorker();
            return;
        case MenuCommand::openLogsFolder:
            return openFolder(services_.logsFolder);
        case MenuCommand::openDataFolder:
            return openFolder(services_.dataFolder);
        case MenuCommand::newWindow:
        case MenuCommand::keyboardShortcuts:
            // The menu bar opens these windows itself.
            return;
        case MenuCommand::openProject:
            return later([this] { chooseAndOpenFolder(); });
        case MenuCommand::uploadBuild:
            return uploadBuild();
        case MenuCommand::closeWindow:
            if (GtkWindow* window = services_.activeWindow ? services_.activeWindow() : nullptr) {
                gtk_window_close(window);
            }
            return;
        case MenuCommand::reload:
            if (WebKitWebView* view = currentWebView()) webkit_web_view_reload(view);
            return;
        case MenuCommand::zoomIn:
            return setZoom(zoom.get().zoomedIn());
        case MenuCommand::zoomOut:
            return setZoom(zoom.get().zoomedOut());
        case MenuCommand::actualSize:
            return setZoom(PageZoom(1.0));
        case MenuCommand::back:
            if (WebKitWebView* view = currentWebView()) webkit_web_view_go_back(view);
            return;
        case MenuCommand::forward:
            if (WebKitWebView* view = currentWebView()) webkit_web_view_go_forward(view);
            return;
        case MenuCommand::help:
            return openWithDesktop(HelpLinks::help().absoluteString());
        case MenuCommand::exportDiagnostics:
            return later([this] {
                if (services_.exportDiagnostics)
                    services_.exportDiagnostics(appURL(), helpWindow());
            });
        case MenuCommand::reportIssue:
            // A live page handles the report itself; the native dialog serves the case without
            // one. The choice is made now, not on the later turn.
            if (currentWebView() != nullptr) return runOnPage(command);
            return later([this] {
                if (services_.reportIssue) services_.reportIssue(appURL(), helpWindow());
            });
        case MenuCommand::acknowledgements:
            return later([this] { showAcknowledgements(); });
        default:
            // Every other command belongs to the page, with its fallback path.
            return runOnPage(command);
    }
}

// Uses the page's own command once it has reported a state. Before that, or for a command without
// a page form, it loads the fallback path; a command with neither does nothing.
void MenuBridge::runOnPage(MenuCommand command) {
    WebKitWebView* view = currentWebView();
    if (view == nullptr) return;
    // current_ needs no test of its own: currentWebView returns a view only when there is a
    // current record.
    if (current_->state) {
        if (auto pageCommandFor = pageCommand(command)) {
            callPage(*pageCommandFor, view);
            return;
        }
    }
    if (auto path = fallbackPath(command)) load(std::string(*path), current_);
}

void MenuBridge::loadInCurrent(const std::string& path) {
    if (current_) load(path, current_);
}

void MenuBridge::load(const std::string& path, const std::shared_ptr<Registered>& record) {
    WebKitWebView* view = record ? record->live() : nullptr;
    if (view == nullptr) return;
    // A path such as "/settings" keeps the scheme and host of the application address and replaces
    // its path. The result is null when the text cannot be parsed, and otherwise has to be freed
    // here.
    gchar* resolved = g_uri_resolve_relative(record->appURL.absoluteString().c_str(), path.c_str(),
                                             G_URI_FLAGS_NONE, nullptr);
    if (resolved == nullptr) return;
    const auto address = Url::parse(resolved);
    g_free(resolved);
    // Paths come from the page ("platformsHref") as well as from the shell: one that
    // resolves to another origin ("//host/x") must not put another site in the app's
    // window.
    if (!address || !LinkPolicy::isAppOrigin(*address, record->appURL)) return;
    // WebKitGTK's requests carry no time-out of their own; the network session's
    // applies.
    webkit_web_view_load_uri(view, address->absoluteString().c_str());
}

// Publishes and stores the value, then applies it to every live view and not just the current one,
// since all windows share one zoom. Views registered later read it from the property.
void MenuBridge::setZoom(PageZoom newZoom) {
    affinity_.assertOwnerThread();
    zoom.set(newZoom);
    if (services_.defaults != nullptr) newZoom.store(*services_.defaults);
    for (const auto& record : windows_) {
        if (WebKitWebView* view = record->live()) {
            webkit_web_view_set_zoom_level(view, newZoom.value());
        }
    }
}

// Only tells the page. The native appearance follows when the page reports its new theme, because
// applyAppearance is reached through received alone.
void MenuBridge::setTheme(PageTheme theme) {
    WebKitWebView* view = currentWebView();
    if (view == nullptr) return;
    callPage({{"command", "appearance"}, {"theme", std::string(rawValue(theme))}}, view);
}

void MenuBridge::openRecent(const MenuProject& project) {
    if (services_.activate) services_.activate();
    WebKitWebView* view = currentWebView();
    if (view == nullptr) return;
    // A page that has reported a state switches project by command; otherwise the project's
    // address is loaded, so the slug "demo" gives "/projects/demo".
    if (current_->state) {
        callPage({{"command", "openProject"}, {"slug", project.slug}}, view);
    } else {
        load("/projects/" + project.slug, current_);
    }
}

void MenuBridge::open(const std::vector<std::string>& paths) {
    affinity_.assertOwnerThread();
    std::vector<std::filesystem::path> folders;
    for (const auto& text : paths) {
        const auto path = localPath(text);
        // Files, missing paths and packages are skipped without a message. If nothing remains, the
        // application is not brought to the front either.
        if (path && isDirectory(*path) && !isPackage(*path)) folders.push_back(*path);
    }
    if (folders.empty()) return;
    if (services_.activate) services_.activate();
    if (current_ && current_->state) {
        processMainThread().post(
            [this, alive = std::weak_ptr<bool>(alive_), folders = std::move(folders)]() mutable {
                if (!alive.expired()) openFolders(std::move(folders));
            });
    } else {
        // Kept until received sees the first state. A second request before then replaces the
        // waiting folders instead of adding to them.
        pendingFolders_ = std::move(folders);
    }
}

// A cancelled panel answers none. The chosen folder goes straight to openFolders and never waits
// in pendingFolders_, so it is dropped if no page is live when the answer comes.
void MenuBridge::chooseAndOpenFolder() {
    if (!services_.chooseFolder) return;
    services_.chooseFolder(
        windowOf(currentWebView()),
        [this, alive = std::weak_ptr<bool>(alive_)](std::optional<std::filesystem::path> folder) {
            if (alive.expired() || !folder) return;
            openFolders({*folder});
        });
}

void MenuBridge::showAcknowledgements() {
    if (services_.resources) {
        if (auto found = HelpLinks::acknowledgements(*services_.resources)) {
            // A folder of notices is opened, while a single file is shown selected in the file
            // manager.
            if (isDirectory(*found)) {
                openWithDesktop(workspace::fileUri(*found));
            } else {
                revealWithDesktop(*found);
            }
            return;
        }
    }
    Alerts::present(
        Alerts::alert("Acknowledgements are not in this copy of Halcyra",
                      "The third-party notices ship inside the app in a release build. This "
                      "build was made without them.",
                      {"OK"}),
        helpWindow(), [](int) {});
}

void MenuBridge::openWithDesktop(const std::string& uri) {
    if (!services_.openUri) return;
    // The address is captured by value because the answer may come after the caller's string is
    // gone.
    services_.openUri(uri, [this, alive = std::weak_ptr<bool>(alive_), uri](bool opened) {
        if (!opened && !alive.expired()) workspace::tellCouldNotOpen(uri, helpWindow());
    });
}

void MenuBridge::revealWithDesktop(const std::filesystem::path& file) {
    if (!services_.revealFile) return;
    services_.revealFile(file, [this, alive = std::weak_ptr<bool>(alive_), file](bool shown) {
        if (!shown && !alive.expired()) workspace::tellCouldNotReveal(file, helpWindow());
    });
}

void MenuBridge::clearRecents() {
    affinity_.assertOwnerThread();
    // Removes the stored key rather than saving an empty list.
    recents.set(RecentProjects{});
    if (services_.defaults != nullptr) services_.defaults->remove(RecentProjects::defaultsKey);
}

// Builds the menu from the state of this moment. A disabled item gets an empty function; an
// enabled one tests alive again when chosen, as the menu may outlive the bridge, and runOnPage and
// openRecent look up the current view afresh.
std::vector<DockMenuItem> MenuBridge::dockMenu() {
    affinity_.assertOwnerThread();
    std::vector<DockMenuItem> items;
    const MenuContext now = context();
    for (const MenuCommand command : {MenuCommand::newRun, MenuCommand::newProject}) {
        const bool enabled = isEnabled(command, now);
        std::function<void()> run;
        if (enabled) {
            run = [this, alive = std::weak_ptr<bool>(alive_), command] {
                if (alive.expired()) return;
                if (services_.activate) services_.activate();
                runOnPage(command);
            };
        }
        items.push_back(DockMenuItem::item(std::string(title(command)), enabled, std::move(run)));
    }
    const auto& projects = recents.get().entries();
    if (!projects.empty()) items.push_back(DockMenuItem::separator());
    // Shows at most five projects: eight entries give five items, two give two.
    const std::size_t shown = std::min<std::size_t>(projects.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
        const bool enabled = hasWindow.get();
        std::function<void()> run;
        if (enabled) {
            // Copies the project, because the recent list may change or be cleared between
            // building the menu and the click.
            run = [this, alive = std::weak_ptr<bool>(alive_), project = projects[i]] {
                if (!alive.expired()) openRecent(project);
            };
        }
        items.push_back(DockMenuItem::item(projects[i].name, enabled, std::move(run)));
    }
    return items;
}

}  // namespace halcyra

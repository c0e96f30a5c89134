#pragma once

#include <gtk/gtk.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/MenuBridge.h"
#include "core/base/Observable.h"
#include "core/menu/MenuCommand.h"
#include "core/menu/RecentProjects.h"

namespace halcyra {

// The application's menu bar: the menus Halcyra, File, Edit, View, Go and Help, built
// from the menu commands, with one application action per command ("app.newProject"
// for newProject: the action is the command's raw value), its accelerator and its
// enabled state, which follows the command's enabling rule for the bridge's context
// and changes whenever one of the bridge's properties does. Choosing an item asks the
// bridge to perform its command, except for "About Halcyra", "New Window" and
// "Keyboard Shortcuts", which go to the hooks and are never disabled.
//
// GTK cannot disable a submenu, so while Open Recent has no projects, or Appearance has
// no page to apply to, the menu shows a disabled item of the same title in its place.
//
// The caller installs model() (gtk_application_set_menubar) and shows it in its
// windows; the actions live on the application until the menu bar is destroyed.
//
// Thread affinity: the main thread. The bridge and the application must outlive it.
class MenuBar {
public:
    struct Hooks {
        // "About Halcyra".
        std::function<void()> showAbout;
        // "New Window" ("main") and "Keyboard Shortcuts" ("keyboard-shortcuts").
        std::function<void(const std::string& windowId)> openWindow;
    };

    // The application actions besides the commands' own. None is a command's raw
    // value, nor one of the application's "quit" and "open-window".
    static constexpr const char* aboutAction = "about";
    // Takes the project's slug.
    static constexpr const char* openRecentAction = "openRecent";
    static constexpr const char* clearRecentsAction = "clearRecents";
    // Stateful: the page theme's raw value ("system", "light", "dark").
    static constexpr const char* appearanceAction = "appearance";
    // Never enabled: the stand-in items of submenus that cannot be used now.
    static constexpr const char* unavailableAction = "unavailable";

    // The Edit menu's standard text editing, on the focused page or text field of the
    // active window (else the bridge's current page): Undo, Redo, Cut, Copy, Paste,
    // Delete and Select All. Each is enabled while its target can do it now, as the
    // page says (asked again whenever a menu of the bar opens or the focus moves).
    // Their keys are shown in the menu but not bound: the focused page or field takes
    // them first, so a page that handles Ctrl+Z itself keeps doing so.
    struct EditingAction {
        const char* action;        // the application action ("app.copy")
        const char* title;         // the menu item
        const char* pageCommand;   // WebKit's editing command
        const char* widgetAction;  // a text field's own action
        const char* accelerator;   // shown only; empty: none
    };
    static constexpr std::array<EditingAction, 7> editingActions{{
        {"undo", "Undo", "Undo", "text.undo", "<Control>z"},
        {"redo", "Redo", "Redo", "text.redo", "<Shift><Control>z"},
        {"cut", "Cut", "Cut", "clipboard.cut", "<Control>x"},
        {"copy", "Copy", "Copy", "clipboard.copy", "<Control>c"},
        {"paste", "Paste", "Paste", "clipboard.paste", "<Control>v"},
        {"delete", "Delete", "Delete", "selection.delete", ""},
        {"selectAll", "Select All", "SelectAll", "selection.select-all", "<Control>a"},
    }};

    MenuBar(GtkApplication* application, MenuBridge& bridge, Hooks hooks);
    ~MenuBar();
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    // The menu bar's model; it changes in place (Open Recent, the sidebar item,
    // Appearance), so windows showing it follow.
    GMenuModel* model() const { return G_MENU_MODEL(model_); }

    // Tells when a menu of `window`'s menu bar opens (`began`) and when the last one
    // open has closed (`ended`), including submenus and menus the bar gains later.
    // Moving from one menu to the next does not end and begin again. The watch ends
    // with the window; calling again for the same window replaces the callbacks.
    void trackMenus(GtkWindow* window, std::function<void()> began, std::function<void()> ended);

    // What the About window shows from the bundle's info dictionary: "Version X (B)"
    // from CFBundleShortVersionString and CFBundleVersion ("Version X" when B is
    // missing or the same; empty without either), and the copyright line of
    // NSHumanReadableCopyright (empty when missing).
    struct AboutText {
        std::string version;
        std::string copyright;
    };
    static AboutText aboutText(const nlohmann::json& info);

    // The standard About window of the application, titled "About Halcyra": the name
    // "Halcyra" and aboutText of `info`, transient for `parent` when there is one.
    static void presentAbout(GtkWindow* parent, const nlohmann::json& info);

private:
    struct Tracker;

    static void onCommand(GSimpleAction* action, GVariant* parameter, gpointer self) noexcept;
    static void onAbout(GSimpleAction* action, GVariant* parameter, gpointer self) noexcept;
    static void onOpenRecent(GSimpleAction* action, GVariant* parameter, gpointer self) noexcept;
    static void onClearRecents(GSimpleAction* action, GVariant* parameter, gpointer self) noexcept;
    static void onAppearance(GSimpleAction* action, GVariant* value, gpointer self) noexcept;
    static void onEditing(GSimpleAction* action, GVariant* parameter, gpointer self) noexcept;
    static void onCanEdit(GObject* view, GAsyncResult* result, gpointer data) noexcept;

    GSimpleAction* addAction(GSimpleAction* action);
    void build();
    void refresh();
    void showSidebarTitle(const std::string& title);
    void showRecents(const RecentProjects& recents);
    void showAppearance(bool available);
    void rescanTrackers();
    // What the editing actions act on now: the focused page view or text field of the
    // active window, else the bridge's current page view; null: nothing.
    GtkWidget* editingTarget() const;
    // Asks the target what it can do now and enables the editing actions accordingly.
    void refreshEditing();

    GtkApplication* application_;
    MenuBridge& bridge_;
    Hooks hooks_;
    GMenu* model_ = nullptr;
    std::array<GSimpleAction*, allMenuCommands.size()> commandActions_{};
    std::vector<GSimpleAction*> actions_;
    GSimpleAction* openRecent_ = nullptr;
    GSimpleAction* appearance_ = nullptr;
    // The sections holding the items that are replaced as the bridge changes, and what
    // those items show now. Borrowed: the model owns them.
    GMenu* sidebarSection_ = nullptr;
    GMenu* recentSection_ = nullptr;
    GMenu* appearanceSection_ = nullptr;
    std::string sidebarTitle_;
    std::optional<RecentProjects> recentsShown_;
    std::optional<bool> appearanceShown_;
    std::vector<std::weak_ptr<Tracker>> trackers_;
    std::vector<Subscription> subscriptions_;
    std::array<GSimpleAction*, editingActions.size()> editingActions_{};
    // Answers of an older refresh, or of a bar that is gone, change nothing.
    unsigned editingGeneration_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra

/*
 * Publishes a menu bar as a GMenu model whose items activate application actions, and keeps both
 * in step with the MenuBridge. The constructor adds the actions and accelerators, builds the model
 * and then observes the bridge; a change there runs refresh, which updates enabled states and
 * swaps the few items that vary. Activated commands go to the bridge, the window hooks or, for
 * editing, the focused text widget or web view. A Tracker per window reports when menu use begins
 * and ends and remembers the focus outside the menus. After an item is swapped the trackers
 * rescan, because GTK may have made new popovers.
 */
#include "app/MenuBar.h"

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "app/GtkCallbacks.h"
#include "app/HalcyraApp.h"
#include "core/menu/PageTheme.h"

namespace halcyra {
namespace {

constexpr const char* kCommandKey = "halcyra-menu-command";
// On a window this key holds a heap-allocated shared_ptr to the Tracker, on a popover the bare
// Tracker pointer, so a reader has to know which of the two it has.
constexpr const char* kTrackerKey = "halcyra-menu-tracker";
constexpr const char* kEditingKey = "halcyra-editing-action";

MenuBar* self(gpointer data) {
    return static_cast<MenuBar*>(data);
}

// Menu items and accelerators name an action with its group's prefix, while the action map knows
// it without: "quit" there is "app.quit" here.
std::string detailed(const char* action) {
    return std::string("app.") + action;
}

// Menu labels read "_" as the start of a mnemonic; a project's name shows as named.
std::string literalLabel(std::string_view text) {
    std::string label;
    for (const char character : text) {
        // "my_app" becomes "my__app", which GTK shows as "my_app".
        if (character == '_') label += '_';
        label += character;
    }
    return label;
}

// Commands that open windows or show information the person may always ask for.
bool neverDisabled(MenuCommand command) {
    return command == MenuCommand::newWindow || command == MenuCommand::keyboardShortcuts;
}

// Additional keys where Linux keyboards and browsers put them: Ctrl+= zooms in without
// Shift, the keypad's keys work too, and Alt with an arrow goes back or forward. The
// command's own accelerator comes first, so it is the one menus show.
std::vector<std::string> extraAccelerators(MenuCommand command) {
    switch (command) {
        case MenuCommand::zoomIn:
            return {"<Control>equal", "<Control>KP_Add"};
        case MenuCommand::zoomOut:
            return {"<Control>KP_Subtract"};
        case MenuCommand::actualSize:
            return {"<Control>KP_0"};
        // Browsers on Linux go back and forward with Alt and the arrow keys.
        case MenuCommand::back:
            return {"<Alt>Left"};
        case MenuCommand::forward:
            return {"<Alt>Right"};
        default:
            return {};
    }
}

void setAccelerators(GtkApplication* application, const std::string& action,
                     const std::vector<std::string>& accelerators) {
    // These pointers borrow from accelerators, which outlives the call. GTK reads up to the
    // closing null, so an empty vector yields a list of just the null and clears the action's
    // keys; the destructor relies on that.
    std::vector<const char*> list;
    for (const auto& accelerator : accelerators) list.push_back(accelerator.c_str());
    list.push_back(nullptr);
    gtk_application_set_accels_for_action(application, action.c_str(), list.data());
}

// The caller owns the returned item: appendCommand releases it after appending, and replaceItem
// takes it over.
GMenuItem* commandItem(MenuCommand command, std::string_view title) {
    const std::string action = detailed(std::string(rawValue(command)).c_str());
    return g_menu_item_new(literalLabel(title).c_str(), action.c_str());
}

void appendCommand(GMenu* section, MenuCommand command) {
    GMenuItem* item = commandItem(command, title(command));
    g_menu_append_item(section, item);
    g_object_unref(item);
}

void appendCommands(GMenu* section, std::initializer_list<MenuCommand> commands) {
    for (const auto command : commands) appendCommand(section, command);
}

// Appends `section` to `menu` (which takes it over) and returns it, borrowed.
GMenu* appendSection(GMenu* menu, GMenu* section) {
    g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    // The menu took its own reference in the append, so the returned pointer stays good for as
    // long as the menu keeps the section.
    g_object_unref(section);
    return section;
}

void appendSubmenu(GMenu* bar, const char* title, std::initializer_list<GMenu*> sections) {
    GMenu* menu = g_menu_new();
    for (GMenu* section : sections) appendSection(menu, section);
    g_menu_append_submenu(bar, title, G_MENU_MODEL(menu));
    g_object_unref(menu);
}

GMenu* sectionOf(std::initializer_list<MenuCommand> commands) {
    GMenu* section = g_menu_new();
    appendCommands(section, commands);
    return section;
}

// Puts `item` in place of the one at `index` (taking it over).
void replaceItem(GMenu* section, int index, GMenuItem* item) {
    // A GMenu copies an item's attributes when it is inserted, so a shown item cannot be edited in
    // place and is swapped instead. The index must exist, and the items after it keep their
    // positions.
    g_menu_remove(section, index);
    g_menu_insert_item(section, index, item);
    g_object_unref(item);
}

GMenuItem* unavailableItem(const char* title) {
    // The action named here is disabled in the constructor and never enabled, so the item shows
    // greyed out.
    return g_menu_item_new(title, detailed(MenuBar::unavailableAction).c_str());
}

// Appends `item` (taking it over).
void appendItem(GMenu* section, GMenuItem* item) {
    g_menu_append_item(section, item);
    g_object_unref(item);
}

// Walks depth first and goes on inside popovers as well, because a submenu's popover sits within
// its parent's.
void collectPopovers(GtkWidget* root, std::vector<GtkWidget*>& found) {
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_POPOVER(child)) found.push_back(child);
        collectPopovers(child, found);
    }
}

GtkWidget* findMenuBar(GtkWidget* root) {
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_POPOVER_MENU_BAR(child)) return child;
        // A menu bar inside a popover would belong to some other menu.
        if (GTK_IS_POPOVER(child)) continue;
        if (GtkWidget* found = findMenuBar(child)) return found;
    }
    return nullptr;
}

}  // namespace

// Counts the window's open menu popovers. Lives as long as the window (its data), so
// every handler it connects on the window and the popovers can use it; the popovers
// it has hooked are tagged with it and watched with weak pointers.
struct MenuBar::Tracker {
    GtkWindow* window;
    GMenuModel* model;
    std::function<void()> began;
    std::function<void()> ended;
    // The bar's own: a menu opened or the window's focus moved.
    std::function<void()> changed;
    // The window's focus outside the menus (held weakly): what Edit acts on.
    GtkWidget* editFocus = nullptr;
    // The popovers on screen now. A menu with an open submenu counts as two, and menu use is over
    // only when the set is empty.
    std::set<GtkWidget*> open;
    // A list, because GTK holds the address of each slot as a weak pointer: std::list does not
    // move its elements when others come or go, as a vector would.
    std::list<GtkWidget*> hooked;
    // True from the report that menu use began until the report that it ended, which keeps the two
    // callbacks paired.
    bool reportedOpen = false;
    // The idle source that will report the end, or 0 when none is queued.
    guint pendingEnd = 0;
    gulong modelHandler = 0;

    Tracker(GtkWindow* trackedWindow, GMenuModel* menuModel)
        : window(trackedWindow), model(G_MENU_MODEL(g_object_ref(menuModel))) {
        modelHandler = g_signal_connect(model, "items-changed", G_CALLBACK(onItemsChanged), this);
    }

    ~Tracker() {
        // Takes back the weak pointer; otherwise GTK would write into the freed tracker when the
        // focused widget is destroyed later.
        setEditFocus(nullptr);
        g_signal_handler_disconnect(model, modelHandler);
        g_object_unref(model);
        for (GtkWidget*& popover : hooked) {
            // An empty slot belonged to a popover already destroyed, whose handlers and weak
            // pointer went with it.
            if (popover == nullptr) continue;
            g_signal_handlers_disconnect_by_data(popover, this);
            if (g_object_get_data(G_OBJECT(popover), kTrackerKey) == this) {
                g_object_set_data(G_OBJECT(popover), kTrackerKey, nullptr);
            }
            g_object_remove_weak_pointer(G_OBJECT(popover), reinterpret_cast<gpointer*>(&popover));
        }
        // A window closed with a menu open must not leave the application believing
        // the menu is still open.
        if (pendingEnd != 0) {
            // The idle callback would run on a freed tracker, so it is cancelled and the end is
            // told right now.
            g_source_remove(pendingEnd);
            pendingEnd = 0;
            finish();
        } else if (reportedOpen) {
            finish();
        }
    }

    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // Hooks the bar's popovers that this tracker has not tagged yet, so it can run as often as
    // needed without connecting twice. A window that has no menu bar yet is left for a later scan.
    void rescan() {
        GtkWidget* bar = findMenuBar(GTK_WIDGET(window));
        if (bar == nullptr) return;
        std::vector<GtkWidget*> popovers;
        collectPopovers(bar, popovers);
        for (GtkWidget* popover : popovers) {
            if (g_object_get_data(G_OBJECT(popover), kTrackerKey) == this) continue;
            g_object_set_data(G_OBJECT(popover), kTrackerKey, this);
            // Stored first, so that the weak pointer registered next is the slot in the list and
            // not the loop's local variable.
            hooked.push_back(popover);
            g_object_add_weak_pointer(G_OBJECT(popover),
                                      reinterpret_cast<gpointer*>(&hooked.back()));
            g_signal_connect(popover, "map", G_CALLBACK(onMap), this);
            g_signal_connect(popover, "unmap", G_CALLBACK(onUnmap), this);
            // A popover already on screen has sent its map signal before the handler was
            // connected, so its opening is recorded by hand.
            if (gtk_widget_get_mapped(popover)) mapped(popover);
        }
        // Popovers that went away leave empty slots behind.
        hooked.remove(nullptr);
    }

    // GTK clears editFocus by itself when the widget is destroyed. The weak pointer moves along
    // with the field, since one left on the old widget would clear the field after it had moved on
    // to another.
    void setEditFocus(GtkWidget* widget) {
        if (editFocus == widget) return;
        if (editFocus != nullptr) {
            g_object_remove_weak_pointer(G_OBJECT(editFocus),
                                         reinterpret_cast<gpointer*>(&editFocus));
        }
        editFocus = widget;
        if (editFocus != nullptr) {
            g_object_add_weak_pointer(G_OBJECT(editFocus), reinterpret_cast<gpointer*>(&editFocus));
        }
    }

    static void onFocusChanged(GObject*, GParamSpec*, gpointer data) noexcept {
        auto* tracker = static_cast<Tracker*>(data);
        GtkWidget* focus = gtk_window_get_focus(tracker->window);
        // While a menu is open the focus is in it; what it was before stays the target.
        if (focus != nullptr && gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER) != nullptr) return;
        tracker->setEditFocus(focus);
        if (tracker->changed) guarded("following the focus", tracker->changed);
    }

    void mapped(GtkWidget* popover) {
        open.insert(popover);
        // Asks again what Edit can do as a menu opens, because a selection can change without the
        // focus moving.
        if (changed) guarded("a menu opening", changed);
        if (pendingEnd != 0) {
            // Another menu opened before the last one's closing was told: one
            // continuous stretch of menu use.
            g_source_remove(pendingEnd);
            pendingEnd = 0;
            return;
        }
        if (reportedOpen) return;
        reportedOpen = true;
        if (began) guarded("a menu-began callback", began);
    }

    void unmapped(GtkWidget* popover) {
        open.erase(popover);
        // Closing a submenu while its parent stays open leaves one entry in the set, so no end is
        // queued. Nor is one queued when no beginning was told or an end is already waiting.
        if (!open.empty() || !reportedOpen || pendingEnd != 0) return;
        // GTK closes one menu before opening the next when the pointer moves along the
        // bar; waiting for the loop's next idle turn lets that opening cancel the end.
        pendingEnd = g_idle_add(onIdleEnd, this);
    }

    void finish() {
        if (!reportedOpen) return;
        reportedOpen = false;
        if (ended) guarded("a menu-ended callback", ended);
    }

    static gboolean onIdleEnd(gpointer data) noexcept {
        auto* tracker = static_cast<Tracker*>(data);
        tracker->pendingEnd = 0;
        if (tracker->open.empty()) tracker->finish();
        return G_SOURCE_REMOVE;
    }

    static void onMap(GtkWidget* popover, gpointer data) noexcept {
        auto* tracker = static_cast<Tracker*>(data);
        tracker->mapped(popover);
        // Submenus GTK has rebuilt meanwhile are found when their parent opens.
        guarded("scanning the menu bar", [&] { tracker->rescan(); });
    }

    static void onUnmap(GtkWidget* popover, gpointer data) noexcept {
        static_cast<Tracker*>(data)->unmapped(popover);
    }

    // Sent for the model's top level only, that is for whole menus; changes inside a section are
    // followed by rescanTrackers.
    static void onItemsChanged(GMenuModel*, gint, gint, gint, gpointer data) noexcept {
        guarded("scanning the menu bar", [&] { static_cast<Tracker*>(data)->rescan(); });
    }

    static void onWindowChanged(GtkWidget*, gpointer data) noexcept {
        guarded("scanning the menu bar", [&] { static_cast<Tracker*>(data)->rescan(); });
    }

    // Turning the property on can give the window a bar whose popovers have not been hooked.
    static void onShowMenubar(GObject*, GParamSpec*, gpointer data) noexcept {
        guarded("scanning the menu bar", [&] { static_cast<Tracker*>(data)->rescan(); });
    }
};

MenuBar::MenuBar(GtkApplication* application, MenuBridge& bridge, Hooks hooks)
    : application_(GTK_APPLICATION(g_object_ref(application))),
      bridge_(bridge),
      hooks_(std::move(hooks)) {
    for (std::size_t i = 0; i < allMenuCommands.size(); ++i) {
        const MenuCommand command = allMenuCommands[i];
        const std::string name(rawValue(command));
        GSimpleAction* action = addAction(g_simple_action_new(name.c_str(), nullptr));
        // Actions connected to onCommand must carry this index. Index 0 is stored as a null
        // pointer, which is also what a missing key reads as, so an untagged action would pass for
        // the first command.
        g_object_set_data(G_OBJECT(action), kCommandKey, GINT_TO_POINTER(static_cast<int>(i)));
        g_signal_connect(action, "activate", G_CALLBACK(onCommand), this);
        commandActions_[i] = action;
        std::vector<std::string> accelerators;
        if (const auto shortcut = halcyra::shortcut(command)) {
            if (auto accelerator = shortcut->gtkAccelerator(); !accelerator.empty()) {
                accelerators.push_back(std::move(accelerator));
            }
        }
        for (auto& extra : extraAccelerators(command)) accelerators.push_back(std::move(extra));
        // The call replaces the action's whole list, so the command's own keys and the extra ones
        // are gathered first and set together.
        if (!accelerators.empty()) setAccelerators(application_, "app." + name, accelerators);
    }

    GSimpleAction* about = addAction(g_simple_action_new(aboutAction, nullptr));
    g_signal_connect(about, "activate", G_CALLBACK(onAbout), this);
    // The parameter is the project's slug, which the items made in showRecents carry as their
    // target.
    openRecent_ = addAction(g_simple_action_new(openRecentAction, G_VARIANT_TYPE_STRING));
    g_signal_connect(openRecent_, "activate", G_CALLBACK(onOpenRecent), this);
    GSimpleAction* clear = addAction(g_simple_action_new(clearRecentsAction, nullptr));
    g_signal_connect(clear, "activate", G_CALLBACK(onClearRecents), this);
    // The state is the page's theme, never the choice: it is set only from the page's
    // reports, and a choice only asks the page (change-state is handled, so GTK does
    // not store the chosen value).
    appearance_ = addAction(g_simple_action_new_stateful(appearanceAction, G_VARIANT_TYPE_STRING,
                                                         g_variant_new_string("system")));
    g_signal_connect(appearance_, "change-state", G_CALLBACK(onAppearance), this);
    GSimpleAction* unavailable = addAction(g_simple_action_new(unavailableAction, nullptr));
    g_simple_action_set_enabled(unavailable, FALSE);
    for (std::size_t i = 0; i < editingActions.size(); ++i) {
        GSimpleAction* action = addAction(g_simple_action_new(editingActions[i].action, nullptr));
        g_object_set_data(G_OBJECT(action), kEditingKey, GINT_TO_POINTER(static_cast<int>(i)));
        g_signal_connect(action, "activate", G_CALLBACK(onEditing), this);
        // Disabled until refreshEditing has found a target or the page has answered.
        g_simple_action_set_enabled(action, FALSE);
        editingActions_[i] = action;
    }

    // refresh swaps items inside the sections that build makes, so build comes first. The bridge
    // is observed only after both, when there is a complete model to update.
    build();
    refresh();

    // The changed value is ignored: refresh reads what it needs from the bridge, so one callback
    // serves these properties alike.
    auto changed = [this](const auto&) { refresh(); };
    subscriptions_.push_back(bridge_.page.observe(changed));
    subscriptions_.push_back(bridge_.hasWindow.observe(changed));
    subscriptions_.push_back(bridge_.canGoBack.observe(changed));
    subscriptions_.push_back(bridge_.canGoForward.observe(changed));
    subscriptions_.push_back(bridge_.zoom.observe(changed));
    subscriptions_.push_back(bridge_.recents.observe(changed));
    subscriptions_.push_back(bridge_.uploading.observe(changed));
    subscriptions_.push_back(bridge_.canCheckForUpdates.observe(changed));
}

MenuBar::~MenuBar() {
    // An answer to an editing query may still arrive after this object is gone; onCanEdit finds
    // alive_ expired and leaves the bar alone.
    alive_.reset();
    subscriptions_.clear();
    // The windows' trackers may outlive the bar.
    for (const auto& weak : trackers_) {
        // The callback captures this bar, while the tracker belongs to its window and may go on
        // reporting focus changes.
        if (auto tracker = weak.lock()) tracker->changed = nullptr;
    }
    // GTK refuses a new menu bar once the application has left the bus.
    if (g_application_get_is_registered(G_APPLICATION(application_)) &&
        gtk_application_get_menubar(application_) == G_MENU_MODEL(model_)) {
        gtk_application_set_menubar(application_, nullptr);
    }
    for (const MenuCommand command : allMenuCommands) {
        setAccelerators(application_, "app." + std::string(rawValue(command)), {});
    }
    for (GSimpleAction* action : actions_) {
        g_signal_handlers_disconnect_by_data(action, this);
        g_action_map_remove_action(G_ACTION_MAP(application_), g_action_get_name(G_ACTION(action)));
        g_object_unref(action);
    }
    g_object_unref(model_);
    g_object_unref(application_);
}

// The action map takes a reference of its own. The one from creation stays with actions_ until the
// destructor releases it, so the returned pointer is borrowed.
GSimpleAction* MenuBar::addAction(GSimpleAction* action) {
    g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
    actions_.push_back(action);
    return action;
}

void MenuBar::build() {
    using C = MenuCommand;
    model_ = g_menu_new();

    GMenu* information = g_menu_new();
    g_menu_append(information, "About Halcyra", detailed(aboutAction).c_str());
    appendCommand(information, C::checkForUpdates);
    GMenu* quit = g_menu_new();
    g_menu_append(quit, "Quit Halcyra", "app.quit");
    appendSubmenu(model_, "Halcyra",
                  {information, sectionOf({C::settings}),
                   sectionOf({C::restartWorker, C::openLogsFolder, C::openDataFolder}), quit});

    // Open Recent has to stay second here, because showRecents replaces the item at index 1. The
    // section belongs to the model once it is appended, and the member is a borrowed pointer that
    // holds while model_ lives.
    recentSection_ = g_menu_new();
    appendCommand(recentSection_, C::openProject);
    appendItem(recentSection_, unavailableItem("Open Recent"));
    appendSubmenu(model_, "_File",
                  {sectionOf({C::newProject, C::newWindow}),
                   sectionOf({C::newRun, C::newScenario, C::newExploration, C::recordScenario,
                              C::importTests}),
                   recentSection_, sectionOf({C::uploadBuild}), sectionOf({C::closeWindow})});

    GMenu* undoing = g_menu_new();
    GMenu* editing = g_menu_new();
    for (const auto& editingAction : editingActions) {
        GMenuItem* item =
            g_menu_item_new(editingAction.title, detailed(editingAction.action).c_str());
        // These keys are set on the item alone and not through setAccelerators, so they do not
        // become accelerators of the application as the commands' keys do.
        if (*editingAction.accelerator != '\0') {
            g_menu_item_set_attribute(item, "accel", "s", editingAction.accelerator);
        }
        // Undo and redo go into a section of their own above the other editing items.
        const bool history = std::string_view(editingAction.action) == "undo" ||
                             std::string_view(editingAction.action) == "redo";
        appendItem(history ? undoing : editing, item);
    }
    appendSubmenu(model_, "_Edit", {undoing, editing, sectionOf({C::find})});

    // The sidebar item must stay first, as showSidebarTitle replaces index 0. The stored title is
    // the one just put in the menu, so the next comparison is against what is really shown.
    sidebarSection_ = sectionOf({C::toggleSidebar, C::reload});
    sidebarTitle_ = title(C::toggleSidebar);
    appearanceSection_ = g_menu_new();
    appendItem(appearanceSection_, unavailableItem("Appearance"));
    // Has to match the placeholder appended above, or showAppearance would skip the swap when the
    // first page arrives.
    appearanceShown_ = false;
    appendSubmenu(
        model_, "_View",
        {sectionOf({C::dashboard, C::runs, C::issues, C::scenarios, C::explorations, C::map}),
         sidebarSection_, sectionOf({C::actualSize, C::zoomIn, C::zoomOut}), appearanceSection_});

    appendSubmenu(model_, "_Go",
                  {sectionOf({C::back, C::forward}), sectionOf({C::ask, C::search})});

    appendSubmenu(model_, "_Help",
                  {sectionOf({C::help, C::keyboardShortcuts}),
                   sectionOf({C::reportIssue, C::exportDiagnostics, C::openLogsFolder}),
                   sectionOf({C::acknowledgements})});
}

// Brings actions and items in line with the bridge. It runs on any observed change, so the model
// is touched only where the new value differs from the one shown; the editing states are asked for
// anew on each call.
void MenuBar::refresh() {
    const MenuContext context = bridge_.context();
    for (std::size_t i = 0; i < allMenuCommands.size(); ++i) {
        const MenuCommand command = allMenuCommands[i];
        // GSimpleAction tells GTK only when the value changes.
        g_simple_action_set_enabled(commandActions_[i],
                                    neverDisabled(command) || isEnabled(command, context));
    }
    g_simple_action_set_enabled(openRecent_, bridge_.hasWindow.get());

    const auto& page = bridge_.page.get();
    showSidebarTitle(
        std::string(title(MenuCommand::toggleSidebar, page && page->sidebarCollapsed)));
    if (recentsShown_ != bridge_.recents.get()) showRecents(bridge_.recents.get());

    g_simple_action_set_enabled(appearance_, page.has_value());
    const std::string theme(rawValue(page ? page->theme : PageTheme::system));
    // The state comes with a reference of our own and the compared string is borrowed from it, so
    // it is released only after the comparison.
    GVariant* state = g_action_get_state(G_ACTION(appearance_));
    if (theme != g_variant_get_string(state, nullptr)) {
        // Setting the state directly does not emit change-state, so a theme reported by the page
        // does not come back through onAppearance as a choice.
        g_simple_action_set_state(appearance_, g_variant_new_string(theme.c_str()));
    }
    g_variant_unref(state);
    showAppearance(page.has_value());
    refreshEditing();
}

// Starts from the focus remembered for the active window: a web view around it is the target, or
// else the text widget itself. Any other focus, or none, falls back to the bridge's current web
// view. Without an active window, the first tracker that has a focus decides.
GtkWidget* MenuBar::editingTarget() const {
    GtkWindow* active = gtk_application_get_active_window(application_);
    for (const auto& weak : trackers_) {
        const auto tracker = weak.lock();
        if (!tracker || tracker->editFocus == nullptr) continue;
        if (active != nullptr && tracker->window != active) continue;
        GtkWidget* focus = tracker->editFocus;
        if (GtkWidget* view = gtk_widget_get_ancestor(focus, WEBKIT_TYPE_WEB_VIEW)) return view;
        if (GTK_IS_EDITABLE(focus) || GTK_IS_TEXT_VIEW(focus)) return focus;
        // A focus on something like a button still settles which window is meant, so the other
        // trackers are not consulted.
        break;
    }
    WebKitWebView* page = bridge_.currentWebView();
    return page != nullptr ? GTK_WIDGET(page) : nullptr;
}

namespace {

// Travels with one asynchronous query to the page. onCanEdit takes ownership and must check alive
// before it follows bar; generation tells which refresh asked.
struct EditingQuestion {
    std::weak_ptr<bool> alive;
    MenuBar* bar;
    GSimpleAction* action;
    unsigned generation;
};

}  // namespace

void MenuBar::refreshEditing() {
    // Numbers this round of queries. If round 7 asks the page and the focus moves to a text field,
    // round 8 sets the items directly, and the late answers to round 7 are dropped instead of
    // overwriting them.
    const unsigned generation = ++editingGeneration_;
    GtkWidget* target = editingTarget();
    for (std::size_t i = 0; i < editingActions.size(); ++i) {
        GSimpleAction* action = editingActions_[i];
        if (target != nullptr && WEBKIT_IS_WEB_VIEW(target)) {
            // Until the page answers, the items show what it could do a moment ago.
            webkit_web_view_can_execute_editing_command(
                WEBKIT_WEB_VIEW(target), editingActions[i].pageCommand, nullptr, onCanEdit,
                new EditingQuestion{alive_, this, action, generation});
            continue;
        }
        // With a widget as the target the items are simply enabled, except that cut, copy and
        // delete in an editable need a selection. Without a target they are disabled.
        bool enabled = target != nullptr;
        const std::string_view name = editingActions[i].action;
        if (enabled && GTK_IS_EDITABLE(target) &&
            (name == "cut" || name == "copy" || name == "delete")) {
            enabled = gtk_editable_get_selection_bounds(GTK_EDITABLE(target), nullptr, nullptr);
        }
        g_simple_action_set_enabled(action, enabled);
    }
}

void MenuBar::onCanEdit(GObject* view, GAsyncResult* result, gpointer data) noexcept {
    // Frees the question on each way out, including the early return for an outdated answer.
    std::unique_ptr<EditingQuestion> question(static_cast<EditingQuestion*>(data));
    GError* error = nullptr;
    // The result is collected even if nobody wants it any more, so that an error can be freed. A
    // failed query reads as false and disables the item.
    const bool can = webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(view),
                                                                        result, &error) != FALSE;
    if (error != nullptr) g_error_free(error);
    // The order matters: bar may be followed only once alive has shown that it still exists.
    if (question->alive.expired() || question->generation != question->bar->editingGeneration_) {
        return;
    }
    g_simple_action_set_enabled(question->action, can);
}

void MenuBar::onEditing(GSimpleAction* action, GVariant*, gpointer data) noexcept {
    guarded("an editing command", [&] {
        const auto index = static_cast<std::size_t>(
            GPOINTER_TO_INT(g_object_get_data(G_OBJECT(action), kEditingKey)));
        const EditingAction& editing = editingActions.at(index);
        // Looked up at the moment of use, because the target may have changed since the items were
        // last refreshed.
        GtkWidget* target = self(data)->editingTarget();
        if (target == nullptr) return;
        if (WEBKIT_IS_WEB_VIEW(target)) {
            webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(target), editing.pageCommand);
        } else {
            // Works through the widget's own named action, so the text widget applies its own
            // rules to the edit.
            gtk_widget_activate_action(target, editing.widgetAction, nullptr);
        }
    });
}

void MenuBar::showSidebarTitle(const std::string& newTitle) {
    // refresh calls this on each change of the bridge; leaving early spares the menu a needless
    // swap and rescan.
    if (newTitle == sidebarTitle_) return;
    sidebarTitle_ = newTitle;
    replaceItem(sidebarSection_, 0, commandItem(MenuCommand::toggleSidebar, newTitle));
    rescanTrackers();
}

void MenuBar::showRecents(const RecentProjects& recents) {
    // Remembered as shown, so that refresh rebuilds the submenu only when the list differs.
    recentsShown_ = recents;
    if (recents.entries().empty()) {
        replaceItem(recentSection_, 1, unavailableItem("Open Recent"));
    } else {
        GMenu* projects = g_menu_new();
        for (const auto& project : recents.entries()) {
            GMenuItem* item = g_menu_item_new(literalLabel(project.name).c_str(), nullptr);
            // The target must be a string, as the action was declared with that parameter type;
            // GTK disables an item whose target does not fit. The call takes over the floating
            // variant.
            g_menu_item_set_action_and_target_value(item, detailed(openRecentAction).c_str(),
                                                    g_variant_new_string(project.slug.c_str()));
            g_menu_append_item(projects, item);
            g_object_unref(item);
        }
        GMenu* clear = g_menu_new();
        g_menu_append(clear, "Clear Menu", detailed(clearRecentsAction).c_str());
        GMenu* submenu = g_menu_new();
        appendSection(submenu, projects);
        appendSection(submenu, clear);
        replaceItem(recentSection_, 1,
                    g_menu_item_new_submenu("Open Recent", G_MENU_MODEL(submenu)));
        // The item now in the menu keeps the submenu alive, so the reference from its creation is
        // dropped.
        g_object_unref(submenu);
    }
    rescanTrackers();
}

// Switches between the greyed placeholder and the submenu of themes, which can be chosen only
// while there is a page to ask.
void MenuBar::showAppearance(bool available) {
    if (appearanceShown_ == available) return;
    appearanceShown_ = available;
    if (!available) {
        replaceItem(appearanceSection_, 0, unavailableItem("Appearance"));
    } else {
        GMenu* themes = g_menu_new();
        for (const PageTheme theme : allPageThemes) {
            GMenuItem* item = g_menu_item_new(std::string(title(theme)).c_str(), nullptr);
            // GTK shows an item with a target on a stateful action as a radio choice, marked when
            // the target equals the state: with the state at "system", the item whose target is
            // "system" has the mark.
            g_menu_item_set_action_and_target_value(
                item, detailed(appearanceAction).c_str(),
                g_variant_new_string(std::string(rawValue(theme)).c_str()));
            g_menu_append_item(themes, item);
            g_object_unref(item);
        }
        replaceItem(appearanceSection_, 0,
                    g_menu_item_new_submenu("Appearance", G_MENU_MODEL(themes)));
        g_object_unref(themes);
    }
    rescanTrackers();
}

void MenuBar::trackMenus(GtkWindow* window, std::function<void()> began,
                         std::function<void()> ended) {
    auto* existing =
        static_cast<std::shared_ptr<Tracker>*>(g_object_get_data(G_OBJECT(window), kTrackerKey));
    // A second call for the same window only exchanges the callbacks. Another tracker would hook
    // the same popovers again and report each opening twice.
    if (existing != nullptr) {
        (*existing)->began = std::move(began);
        (*existing)->ended = std::move(ended);
        (*existing)->rescan();
        return;
    }
    auto tracker = std::make_shared<Tracker>(window, model());
    tracker->began = std::move(began);
    tracker->ended = std::move(ended);
    tracker->changed = [this] { refreshEditing(); };
    // The notify signal tells only of later changes, so the focus of this moment is read here.
    tracker->setEditFocus(gtk_window_get_focus(window));
    // The window owns the tracker; signal handlers on the window die with it, before it.
    g_object_set_data_full(
        G_OBJECT(window), kTrackerKey, new std::shared_ptr<Tracker>(tracker),
        [](gpointer data) { delete static_cast<std::shared_ptr<Tracker>*>(data); });
    g_signal_connect(window, "map", G_CALLBACK(Tracker::onWindowChanged), tracker.get());
    g_signal_connect(window, "notify::focus-widget", G_CALLBACK(Tracker::onFocusChanged),
                     tracker.get());
    if (GTK_IS_APPLICATION_WINDOW(window)) {
        g_signal_connect(window, "notify::show-menubar", G_CALLBACK(Tracker::onShowMenubar),
                         tracker.get());
    }
    // Windows destroyed since the last call took their trackers with them and left expired entries
    // here.
    std::erase_if(trackers_, [](const std::weak_ptr<Tracker>& weak) { return weak.expired(); });
    // Held weakly, so the list does not keep a tracker alive past its window.
    trackers_.push_back(tracker);
    tracker->rescan();
}

// Needed after an item is replaced inside a section: that section sends the change, while the
// trackers listen only to the top-level model.
void MenuBar::rescanTrackers() {
    for (const auto& weak : trackers_) {
        if (auto tracker = weak.lock()) tracker->rescan();
    }
}

MenuBar::AboutText MenuBar::aboutText(const nlohmann::json& info) {
    const auto text = [&info](const char* key) -> std::string {
        // An info that is not an object, a missing key and a value that is not a string all give
        // an empty text, so incomplete data shortens the dialog instead of raising an exception.
        const auto found = info.is_object() ? info.find(key) : info.end();
        return found != info.end() && found->is_string() ? found->get<std::string>() : "";
    };
    const std::string shortVersion = text("CFBundleShortVersionString");
    const std::string build = text("CFBundleVersion");
    AboutText about;
    // Short version 1.4 with build 27 gives "Version 1.4 (27)". If both are 1.4, or only one is
    // present, it is "Version 1.4"; with neither, the text stays empty.
    if (!shortVersion.empty() && !build.empty() && build != shortVersion) {
        about.version = "Version " + shortVersion + " (" + build + ")";
    } else if (!shortVersion.empty() || !build.empty()) {
        about.version = "Version " + (shortVersion.empty() ? build : shortVersion);
    }
    about.copyright = text("NSHumanReadableCopyright");
    return about;
}

void MenuBar::presentAbout(GtkWindow* parent, const nlohmann::json& info) {
    const AboutText about = aboutText(info);
    // GTK keeps one About window per parent and shows it again; the texts are set anew
    // each time, as the bundle may have been replaced meanwhile.
    gtk_show_about_dialog(parent, "program-name", "Halcyra", "title", "About Halcyra", "version",
                          about.version.empty() ? nullptr : about.version.c_str(), "copyright",
                          about.copyright.empty() ? nullptr : about.copyright.c_str(), nullptr);
}

void MenuBar::onCommand(GSimpleAction* action, GVariant*, gpointer data) noexcept {
    guarded("a menu command", [&] {
        const auto index = static_cast<std::size_t>(
            GPOINTER_TO_INT(g_object_get_data(G_OBJECT(action), kCommandKey)));
        // at throws on an index out of range, and guarded keeps the exception from passing through
        // GLib's C code.
        const MenuCommand command = allMenuCommands.at(index);
        MenuBar* bar = self(data);
        // The two commands that open a window go to the hook and do nothing if none was given; the
        // others are the bridge's to perform.
        switch (command) {
            case MenuCommand::newWindow:
                if (bar->hooks_.openWindow) bar->hooks_.openWindow(HalcyraApp::mainWindowId);
                return;
            case MenuCommand::keyboardShortcuts:
                if (bar->hooks_.openWindow) {
                    bar->hooks_.openWindow(HalcyraApp::keyboardShortcutsWindowId);
                }
                return;
            default:
                bar->bridge_.perform(command);
        }
    });
}

void MenuBar::onAbout(GSimpleAction*, GVariant*, gpointer data) noexcept {
    guarded("About Halcyra", [&] {
        if (self(data)->hooks_.showAbout) self(data)->hooks_.showAbout();
    });
}

void MenuBar::onOpenRecent(GSimpleAction*, GVariant* parameter, gpointer data) noexcept {
    guarded("opening a recent project", [&] {
        const std::string slug = g_variant_get_string(parameter, nullptr);
        MenuBridge& bridge = self(data)->bridge_;
        // Copied: opening may change the list under the loop.
        const auto entries = bridge.recents.get().entries();
        const auto project = std::find_if(entries.begin(), entries.end(),
                                          [&](const MenuProject& p) { return p.slug == slug; });
        // The project may have left the list since the menu was built; its slug is then not found
        // and nothing opens.
        if (project != entries.end()) bridge.openRecent(*project);
    });
}

void MenuBar::onClearRecents(GSimpleAction*, GVariant*, gpointer data) noexcept {
    guarded("clearing the recent projects", [&] { self(data)->bridge_.clearRecents(); });
}

void MenuBar::onAppearance(GSimpleAction*, GVariant* value, gpointer data) noexcept {
    guarded("choosing an appearance", [&] {
        // A value that names no known theme is ignored. The mark in the menu moves only when the
        // page reports its new theme and refresh sets the state.
        if (const auto theme = pageThemeFromRawValue(g_variant_get_string(value, nullptr))) {
            self(data)->bridge_.setTheme(*theme);
        }
    });
}

}  // namespace halcyra

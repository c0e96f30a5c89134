/*
 * Builds a menu bar on a registered GtkApplication for each test, and turns menu models and shown
 * menus into values a test can compare. The fixture points the bridge's services and the bar's
 * hooks at its own counters and list, so an action activated by name leaves a trace there. The
 * free functions work without the fixture: describe flattens a GMenuModel into lines of text,
 * while menuPopover and menuItem find the live widgets in a window.
 */
#pragma once

// A menu bar over a real GtkApplication and a MenuBridge without page channels, whose
// properties the tests set directly, plus ways to read the menu model as text.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MenuBar.h"
#include "app/MenuBridge.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "gui/DialogDriver.h"
#include "support/TempDir.h"

namespace halcyra::test {

class MenuBarFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtkTestHome(); }

    // Registration comes before the bar because it emits the application's startup, where GTK is
    // initialised. A failed ASSERT leaves SetUp early with bar_ and bridge_ still null; TearDown
    // runs even then, and resetting null pointers does nothing.
    void SetUp() override {
        // No application id: nothing to register on a session bus the tests lack.
        application_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(application_), nullptr, &error))
            << (error != nullptr ? error->message : "");
        MenuBridge::Services services;
        // The bridge is handed a pointer to the fixture's member, so defaults_ has to outlive
        // bridge_.
        services.defaults = &defaults_;
        services.logsFolder = folder_.path() / "logs";
        services.dataFolder = folder_.path() / "data";
        services.checkForUpdates = [this] { ++updateChecks_; };
        bridge_ = std::make_unique<MenuBridge>(std::move(services));
        MenuBar::Hooks hooks;
        hooks.showAbout = [this] { ++aboutShown_; };
        hooks.openWindow = [this](const std::string& id) { windowsOpened_.push_back(id); };
        bar_ = std::make_unique<MenuBar>(application_, *bridge_, std::move(hooks));
    }

    void TearDown() override {
        // Reverse order of creation: the bar was built on a reference to the bridge. The drain
        // comes last so that work queued by the teardown does not spill into the next test.
        bar_.reset();
        bridge_.reset();
        g_object_unref(application_);
        drainMainContext();
    }

    // Takes the bare action name, without the "app." prefix that menu items use, because it asks
    // the application's own action group.
    bool enabled(const std::string& action) const {
        return g_action_group_get_action_enabled(G_ACTION_GROUP(application_), action.c_str());
    }
    bool enabled(MenuCommand command) const { return enabled(std::string(rawValue(command))); }

    // A floating `parameter`, as g_variant_new_string returns, is consumed by the call, so the
    // caller must not unref it.
    void activate(const std::string& action, GVariant* parameter = nullptr) {
        g_action_group_activate_action(G_ACTION_GROUP(application_), action.c_str(), parameter);
    }

    std::string appearanceState() const {
        GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(application_),
                                                          MenuBar::appearanceAction);
        // The string belongs to the variant, so it is copied before the unref. An action without
        // state gives "(none)".
        std::string text = state != nullptr ? g_variant_get_string(state, nullptr) : "(none)";
        if (state != nullptr) g_variant_unref(state);
        return text;
    }

    static PageState pageState(bool withProject = false) {
        PageState state;
        state.path = "/dashboard";
        if (withProject) state.project = PageState::Current{"shop", "Shop"};
        return state;
    }

    // Declared ahead of bridge_ and bar_, so the folder and the defaults are also destroyed after
    // them.
    TempDir folder_{"halcyra-menu-"};
    testing::FakeUserDefaults defaults_;
    GtkApplication* application_ = nullptr;
    std::unique_ptr<MenuBridge> bridge_;
    std::unique_ptr<MenuBar> bar_;
    int aboutShown_ = 0;
    int updateChecks_ = 0;
    // Ids in the order the hook received them, repeats included.
    std::vector<std::string> windowsOpened_;
};

// None when the attribute is missing or is not a string; an empty string still counts as a value.
// The "s" format hands back a copy, which is freed here.
inline std::optional<std::string> stringAttribute(GMenuModel* model, int index, const char* name) {
    gchar* value = nullptr;
    if (!g_menu_model_get_item_attribute(model, index, name, "s", &value)) return std::nullopt;
    std::string text = value;
    g_free(value);
    return text;
}

// The popover of the top-level menu titled `title` in `window`'s menu bar (as shown,
// without the mnemonic's underscore); the bar item holds a label and the popover.
inline GtkPopover* menuPopover(GtkWindow* window, const char* title) {
    for (GtkWidget* popover : descendantsOfType(GTK_WIDGET(window), GTK_TYPE_POPOVER)) {
        GtkWidget* item = gtk_widget_get_parent(popover);
        // Only a popover whose grandparent is the bar itself belongs to a top-level menu; those of
        // nested submenus and of other widgets are passed over.
        if (item == nullptr || !GTK_IS_POPOVER_MENU_BAR(gtk_widget_get_parent(item))) continue;
        for (GtkWidget* child = gtk_widget_get_first_child(item); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_LABEL(child) &&
                std::strcmp(gtk_label_get_text(GTK_LABEL(child)), title) == 0) {
                return GTK_POPOVER(popover);
            }
        }
    }
    return nullptr;
}

// The menu item titled `text` in `popover` (not in its submenus).
inline GtkWidget* menuItem(GtkPopover* popover, const char* text) {
    for (GtkWidget* widget : descendantsOfType(GTK_WIDGET(popover), GTK_TYPE_WIDGET)) {
        // GtkModelButton is private to GTK and has no public type macro, so it is recognised by
        // its type name and read through its "text" property.
        if (std::strcmp(G_OBJECT_TYPE_NAME(widget), "GtkModelButton") != 0) continue;
        gchar* label = nullptr;
        g_object_get(widget, "text", &label, nullptr);
        const bool match = label != nullptr && std::strcmp(label, text) == 0;
        g_free(label);
        if (match) return widget;
    }
    return nullptr;
}

// One line per item: "label -> action(target)", "label >" for a submenu, whose items
// follow indented by two spaces; "--" between sections.
inline void describeMenu(GMenuModel* menu, const std::string& indent,
                         std::vector<std::string>& lines) {
    // Kept per call, so each submenu starts afresh: three sections give two "--" lines, none
    // before the first.
    bool firstSection = true;
    for (int i = 0; i < g_menu_model_get_n_items(menu); ++i) {
        if (GMenuModel* section = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SECTION)) {
            if (!firstSection) lines.push_back(indent + "--");
            firstSection = false;
            // Sections are not a nesting level on screen, so their items keep the same indent.
            describeMenu(section, indent, lines);
            g_object_unref(section);
            continue;
        }
        std::string line = indent + stringAttribute(menu, i, G_MENU_ATTRIBUTE_LABEL).value_or("?");
        if (GMenuModel* submenu = g_menu_model_get_item_link(menu, i, G_MENU_LINK_SUBMENU)) {
            lines.push_back(line + " >");
            describeMenu(submenu, indent + "  ", lines);
            g_object_unref(submenu);
            continue;
        }
        line += " -> " + stringAttribute(menu, i, G_MENU_ATTRIBUTE_ACTION).value_or("?");
        // Asking for a string type makes a target of another type come back null, and the line
        // then ends at the action. Label "Dark", action "app.look" and target "dark" give "Dark ->
        // app.look(dark)".
        if (GVariant* target = g_menu_model_get_item_attribute_value(
                menu, i, G_MENU_ATTRIBUTE_TARGET, G_VARIANT_TYPE_STRING)) {
            line += std::string("(") + g_variant_get_string(target, nullptr) + ")";
            g_variant_unref(target);
        }
        lines.push_back(line);
    }
}

// The lines of the top-level menu titled `title` (its items only), or of the whole bar.
inline std::vector<std::string> describe(GMenuModel* bar, const std::string& title = {}) {
    std::vector<std::string> lines;
    if (title.empty()) {
        describeMenu(bar, "", lines);
        return lines;
    }
    for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
        // Compares the label as stored, so a mnemonic's underscore has to be part of `title`,
        // unlike in menuPopover. No match gives an empty list.
        if (stringAttribute(bar, i, G_MENU_ATTRIBUTE_LABEL) != title) continue;
        GMenuModel* submenu = g_menu_model_get_item_link(bar, i, G_MENU_LINK_SUBMENU);
        describeMenu(submenu, "", lines);
        g_object_unref(submenu);
    }
    return lines;
}

}  // namespace halcyra::test

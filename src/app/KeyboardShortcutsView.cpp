/*
 * Builds the widget tree of a scrollable list of shortcuts. create walks the menu sections and
 * their commands, turns a command that has a shortcut into a Shortcut, and passes a non-empty
 * group to appendSection, which adds a heading and a framed list of the widgets made by row. The
 * page's own keys follow as a fixed last group. That fixed list is the only data kept between
 * calls; the widgets are built anew and handed to the caller.
 */
#include "app/KeyboardShortcutsView.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/ShellStyle.h"
#include "core/menu/LinuxShortcutSpeech.h"
#include "core/menu/MenuCommand.h"

namespace halcyra {
namespace {

// One line of the list: what the shortcut does, its keys as displayed, and the same keys in words
// for the accessible label.
struct Shortcut {
    std::string title;
    std::string keys;
    std::string spoken;
};

// Keys the page handles on its own; the shell binds none of them, it only lists them.
const std::vector<Shortcut>& pageShortcuts() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<Shortcut> shortcuts{
        {"Start the run (New Run)", "Ctrl+Return", "Control Return"},
        {"Save (scenario, suite, mock set)", "Ctrl+S", "Control S"},
        {"New run (Runs) or new scenario (Scenarios)", "N", "N"},
        {"Search the list (Scenarios, Logs, Memory, Mocks)", "/", "Slash"},
        {"The inbox's keys (Issues)", "?", "Question Mark"},
    };
    return shortcuts;
}

// The label comes back floating; the box it is appended to takes ownership.
GtkWidget* label(const std::string& text, const char* name) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_widget_set_name(widget, name);
    return widget;
}

GtkWidget* row(const Shortcut& shortcut) {
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_top(line, 8);
    gtk_widget_set_margin_bottom(line, 8);
    gtk_widget_set_margin_start(line, 12);
    gtk_widget_set_margin_end(line, 12);

    GtkWidget* title = label(shortcut.title, KeyboardShortcutsView::titleName);
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_label_set_wrap(GTK_LABEL(title), TRUE);
    // Taking the spare width pushes the keys to the trailing edge and gives a long title room
    // before it wraps.
    gtk_widget_set_hexpand(title, TRUE);
    gtk_box_append(GTK_BOX(line), title);

    GtkWidget* keys = label(shortcut.keys, KeyboardShortcutsView::keysName);
    gtk_label_set_xalign(GTK_LABEL(keys), 1);
    gtk_widget_set_valign(keys, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(keys, shellStyle::monospace);
    gtk_widget_add_css_class(keys, shellStyle::secondary);
    // Read as words: "Shift Control R" rather than "Shift plus Ctrl plus R".
    gtk_accessible_update_property(GTK_ACCESSIBLE(keys), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   shortcut.spoken.c_str(), -1);
    gtk_box_append(GTK_BOX(line), keys);

    GtkWidget* item = gtk_list_box_row_new();
    gtk_widget_set_name(item, KeyboardShortcutsView::rowName);
    // Rows only inform, so a click or Enter must not activate one.
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(item), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(item), line);
    // The row, reached with the keyboard, reads as what the shortcut does and its keys.
    const std::string rowLabel = shortcut.title + ": " + shortcut.spoken;
    gtk_accessible_update_property(GTK_ACCESSIBLE(item), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   rowLabel.c_str(), -1);
    return item;
}

void appendSection(GtkWidget* column, std::string_view heading,
                   const std::vector<Shortcut>& shortcuts) {
    GtkWidget* header = label(std::string(heading), KeyboardShortcutsView::sectionName);
    gtk_label_set_xalign(GTK_LABEL(header), 0);
    gtk_widget_add_css_class(header, "heading");
    // A heading that follows another group gets 18 pixels on top of the column's spacing of 6, so
    // 24 in all; the first one sits directly under the column's margin.
    gtk_widget_set_margin_top(header, gtk_widget_get_first_child(column) != nullptr ? 18 : 0);
    gtk_accessible_update_property(GTK_ACCESSIBLE(header), GTK_ACCESSIBLE_PROPERTY_LEVEL, 2, -1);
    gtk_box_append(GTK_BOX(column), header);

    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_list_box_set_show_separators(GTK_LIST_BOX(list), TRUE);
    for (const auto& shortcut : shortcuts) gtk_list_box_append(GTK_LIST_BOX(list), row(shortcut));
    // The heading is only a neighbour of the list in the column, so the list carries the same text
    // as its own accessible name.
    gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   std::string(heading).c_str(), -1);
    // The frame draws the group's rounded border, as a grouped form does.
    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_frame_set_child(GTK_FRAME(frame), list);
    gtk_box_append(GTK_BOX(column), frame);
}

}  // namespace

GtkWidget* KeyboardShortcutsView::create() {
    shellStyle::install();
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_top(column, 20);
    gtk_widget_set_margin_bottom(column, 20);
    gtk_widget_set_margin_start(column, 20);
    gtk_widget_set_margin_end(column, 20);

    for (const MenuSection section : allMenuSections) {
        std::vector<Shortcut> shortcuts;
        for (const MenuCommand command : allMenuCommands) {
            // The loop variable section hides the function of the same name, so the call has to be
            // qualified.
            if (halcyra::section(command) != section) continue;
            // title(command), not the sidebar-aware title: the list names the command,
            // not what the menu reads at the moment.
            if (const auto keys = shortcut(command)) {
                shortcuts.push_back(
                    {std::string(title(command)), keys->linuxLabel(), linuxSpoken(*keys)});
            }
        }
        if (!shortcuts.empty()) appendSection(column, rawValue(section), shortcuts);
    }
    appendSection(column, pageSectionTitle, pageShortcuts());

    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_widget_set_name(scrolled, name);
    // Without horizontal scrolling the view is at least as wide as its content needs, and wrapping
    // titles keep that need small; only the height scrolls.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_widget_set_size_request(scrolled, minimumWidth, minimumHeight);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), column);

    // A reference window: Escape puts it away, as it does a dialog. The window that
    // holds the view handles the key wherever the focus is inside it.
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_MANAGED);
    // window.close is an action GtkWindow itself provides, looked up from this widget through its
    // ancestors, so the view needs no pointer to its window.
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_named_action_new("window.close")));
    gtk_widget_add_controller(scrolled, keys);
    return scrolled;
}

}  // namespace halcyra

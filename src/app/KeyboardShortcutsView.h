#pragma once

#include <gtk/gtk.h>

namespace halcyra {

// The content of the keyboard-shortcuts window: a read-only list of every menu
// command that has a shortcut, grouped by menu section in the sections' order and
// headed with the section's title (a section without shortcuts is left out), then the
// keys the page handles itself under "In the page". Each row shows what the shortcut
// does and, on the trailing side, its keys as Linux shows them ("Shift+Ctrl+R"),
// which a screen reader reads as words ("Shift Control R").
//
// Derived from the command model alone, so it holds no state; a window shows a new
// one each time it is made.
//
// Widgets are named for tests and styling: section headers `sectionName`, rows
// `rowName`, and within a row the `titleName` and `keysName` labels.
//
// Thread affinity: the main thread.
class KeyboardShortcutsView {
public:
    static constexpr const char* name = "keyboard-shortcuts";
    static constexpr const char* sectionName = "shortcut-section";
    static constexpr const char* rowName = "shortcut-row";
    static constexpr const char* titleName = "shortcut-title";
    static constexpr const char* keysName = "shortcut-keys";
    // The header of the keys the page handles.
    static constexpr const char* pageSectionTitle = "In the page";
    static constexpr int minimumWidth = 420;
    static constexpr int minimumHeight = 480;

    // The view's root widget (floating).
    static GtkWidget* create();
};

}  // namespace halcyra

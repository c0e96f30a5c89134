/*
 * Builds the shortcuts view afresh for each test and checks its text, its accessible key names,
 * its minimum size and its reaction to Escape. The fixture owns the view and reads it by walking
 * the widget tree and matching widget names, so the checks depend on the name constants the view
 * exports and not on how its containers are nested. Two of the tests also put the view in a
 * window, because mapping and key presses need one.
 */
#include "app/KeyboardShortcutsView.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/DialogDriver.h"
#include "gui/PointerDriver.h"

namespace halcyra {
namespace {

using ::testing::ElementsAreArray;
using Lines = std::vector<std::string>;

class KeyboardShortcutsViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::gtkTestHome(); }

    // A new widget starts with a floating reference; sinking it makes the fixture an owner. A
    // window that takes the view as its child adds its own reference, so destroying that window
    // leaves view_ valid until TearDown.
    void SetUp() override {
        view_ = KeyboardShortcutsView::create();
        g_object_ref_sink(view_);
    }
    void TearDown() override {
        g_object_unref(view_);
        test::drainMainContext();
    }

    static bool named(GtkWidget* widget, const char* name) {
        return std::strcmp(gtk_widget_get_name(widget), name) == 0;
    }

    // A missing label gives a visible placeholder instead of a null string, so a row without keys
    // shows up in the compared list as "title | (missing)".
    static std::string labelNamed(GtkWidget* row, const char* name) {
        for (GtkWidget* label : test::descendantsOfType(row, GTK_TYPE_LABEL)) {
            if (named(label, name)) return gtk_label_get_text(GTK_LABEL(label));
        }
        return "(missing)";
    }

    // "# header" for each section, "title | keys" for each row, in tree order.
    Lines describe() const {
        Lines lines;
        for (GtkWidget* widget : test::descendantsOfType(view_, GTK_TYPE_WIDGET)) {
            // Section headers are themselves labels and are read directly, while a row is a
            // container whose two labels are looked up inside it. Widgets with other names,
            // including those inner labels, add no line.
            if (named(widget, KeyboardShortcutsView::sectionName)) {
                lines.push_back(std::string("# ") + gtk_label_get_text(GTK_LABEL(widget)));
            } else if (named(widget, KeyboardShortcutsView::rowName)) {
                lines.push_back(labelNamed(widget, KeyboardShortcutsView::titleName) + " | " +
                                labelNamed(widget, KeyboardShortcutsView::keysName));
            }
        }
        return lines;
    }

    // The title must match exactly, ellipsis included. Returns nullptr if no row has that title or
    // the matching row has no keys label.
    GtkWidget* keysOf(const std::string& title) const {
        for (GtkWidget* row : test::descendantsOfType(view_, GTK_TYPE_LIST_BOX_ROW)) {
            if (labelNamed(row, KeyboardShortcutsView::titleName) != title) continue;
            for (GtkWidget* label : test::descendantsOfType(row, GTK_TYPE_LABEL)) {
                if (named(label, KeyboardShortcutsView::keysName)) return label;
            }
        }
        return nullptr;
    }

    GtkWidget* view_ = nullptr;
};

// Compares the whole list, so an added, dropped or moved row fails as well as a changed key. In
// "Zoom In | Ctrl++" the first plus is the separator and the second is the key itself.
TEST_F(KeyboardShortcutsViewTest, SectionsAndRowsInTheCommandModelsOrder) {
    // clang-format off
    const Lines expected{
        "# Halcyra",
        "Settings\u2026 | Ctrl+,",
        "# File",
        "New Project\u2026 | Ctrl+N",
        "New Window | Ctrl+Alt+N",
        "New Run\u2026 | Shift+Ctrl+R",
        "New Scenario | Shift+Ctrl+N",
        "New Exploration\u2026 | Shift+Ctrl+E",
        "Open Project\u2026 | Ctrl+O",
        "Upload Build\u2026 | Shift+Ctrl+U",
        "Close Window | Ctrl+W",
        "# Edit",
        "Find\u2026 | Ctrl+F",
        "# View",
        "Dashboard | Ctrl+1",
        "Runs | Ctrl+2",
        "Issues | Ctrl+3",
        "Scenarios | Ctrl+4",
        "Explorations | Ctrl+5",
        "Map | Ctrl+6",
        "Collapse Sidebar | Ctrl+Super+S",
        "Reload Page | Ctrl+R",
        "Zoom In | Ctrl++",
        "Zoom Out | Ctrl+-",
        "Actual Size | Ctrl+0",
        "# Go",
        "Back | Ctrl+[",
        "Forward | Ctrl+]",
        "Ask Halcyra | Ctrl+J",
        "Search\u2026 | Ctrl+K",
        "# In the page",
        "Start the run (New Run) | Ctrl+Return",
        "Save (scenario, suite, mock set) | Ctrl+S",
        "New run (Runs) or new scenario (Scenarios) | N",
        "Search the list (Scenarios, Logs, Memory, Mocks) | /",
        "The inbox's keys (Issues) | ?",
    };
    // clang-format on
    EXPECT_THAT(describe(), ElementsAreArray(expected));
}

// The visible text and the accessible label differ on purpose: "Ctrl+[" on screen must be exposed
// as "Control Left Bracket", so that punctuation keys have a spoken name.
TEST_F(KeyboardShortcutsViewTest, KeysAreReadAsWordsAndShownDimInMonospace) {
    struct Case {
        const char* title;
        const char* spoken;
    };
    const Case cases[] = {
        {"New Run\u2026", "Shift Control R"},
        {"Settings\u2026", "Control Comma"},
        {"New Window", "Control Alt N"},
        {"Collapse Sidebar", "Control Super S"},
        {"Back", "Control Left Bracket"},
        {"Start the run (New Run)", "Control Return"},
        {"Search the list (Scenarios, Logs, Memory, Mocks)", "Slash"},
        {"The inbox's keys (Issues)", "Question Mark"},
    };
    for (const auto& [title, spoken] : cases) {
        GtkWidget* keys = keysOf(title);
        ASSERT_NE(keys, nullptr) << title;
        // Returns NULL when the label matches, otherwise a newly allocated string with the actual
        // value, which the caller frees. The failure message is streamed only on a mismatch, so a
        // null pointer is never printed, and g_free accepts NULL.
        char* mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(keys),
                                                            GTK_ACCESSIBLE_PROPERTY_LABEL, spoken);
        EXPECT_EQ(mismatch, nullptr) << title << ": " << mismatch;
        g_free(mismatch);
        EXPECT_TRUE(gtk_widget_has_css_class(keys, "dim-label")) << title;
        EXPECT_TRUE(gtk_widget_has_css_class(keys, "halcyra-monospace")) << title;
    }
}

TEST_F(KeyboardShortcutsViewTest, ScrollsWithinItsMinimumSize) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), view_);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_get_mapped(view_); }));
    int minimumWidth = 0;
    int minimumHeight = 0;
    // With -1 the other dimension is unconstrained. Equality with the constants means the rows do
    // not push the minimum size up, which holds only if the content can scroll.
    gtk_widget_measure(view_, GTK_ORIENTATION_HORIZONTAL, -1, &minimumWidth, nullptr, nullptr,
                       nullptr);
    gtk_widget_measure(view_, GTK_ORIENTATION_VERTICAL, -1, &minimumHeight, nullptr, nullptr,
                       nullptr);
    EXPECT_EQ(minimumWidth, KeyboardShortcutsView::minimumWidth);
    EXPECT_EQ(minimumHeight, KeyboardShortcutsView::minimumHeight);
    gtk_window_destroy(GTK_WINDOW(window));
}

// Escape on the keyboard puts the window away, wherever its focus is.
TEST_F(KeyboardShortcutsViewTest, EscapeClosesTheWindow) {
    if (!test::pointerUnavailable().empty()) GTEST_SKIP() << test::pointerUnavailable();
    GtkWidget* window = gtk_window_new();
    // GObject sets the local to nullptr when the window goes away, which is how the wait below
    // notices the close.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    gtk_window_set_child(GTK_WINDOW(window), view_);
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_get_mapped(view_); }));
    ASSERT_TRUE(test::pressKey(GTK_WINDOW(window), GDK_KEY_Escape));
    EXPECT_TRUE(test::iterateUntil([&] { return window == nullptr; }));
    // Reached with a live window only if Escape did not close it. The weak pointer refers to a
    // stack variable, so it is removed before the window is destroyed and the function returns.
    if (window != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
        gtk_window_destroy(GTK_WINDOW(window));
    }
}

}  // namespace
}  // namespace halcyra

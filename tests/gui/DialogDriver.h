#pragma once

// Drives the shell's dialogs from GUI tests: finds the dialog a call put up among
// GTK's toplevels and answers it the way a person would (pressing its buttons,
// Escape, closing it), iterating the main context meanwhile.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/MainThread.h"
#include "support/TempDir.h"

namespace halcyra::test {

// A home of the test's own: GTK keeps recent files and settings in it, and
// user-dirs.dirs there decides the Downloads folder. Set up once per process,
// before GTK or GLib read their folders.
struct GtkTestHome {
    std::filesystem::path home;
    std::filesystem::path config;
};

inline const GtkTestHome& gtkTestHome() {
    static std::once_flag once;
    static std::unique_ptr<TempDir> folder;
    static GtkTestHome paths;
    std::call_once(once, [] {
        folder = std::make_unique<TempDir>("halcyra-gui-home-");
        paths.home = folder->path() / "home";
        paths.config = paths.home / ".config";
        std::filesystem::create_directories(paths.config);
        g_setenv("HOME", paths.home.c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", paths.config.c_str(), TRUE);
        g_setenv("XDG_DATA_HOME", (paths.home / ".local/share").c_str(), TRUE);
        g_setenv("XDG_CACHE_HOME", (paths.home / ".cache").c_str(), TRUE);
        g_setenv("XDG_STATE_HOME", (paths.home / ".local/state").c_str(), TRUE);
        // No D-Bus session here: keep settings in memory instead of asking dconf,
        // and let file choosers be GTK's own in-process dialogs.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
        g_unsetenv("GTK_USE_PORTAL");
        g_unsetenv("GDK_DEBUG");
        g_set_prgname("halcyra-gui-tests");
        g_set_application_name("Halcyra GUI tests");
        // Binds the main-thread checks to the test thread.
        processMainThread();
        gtk_init();
    });
    return paths;
}

// Iterates the default main context until `condition` holds or `limit` passes. A
// short periodic source wakes the loop so a quiet context cannot block past the
// deadline.
inline bool iterateUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = condition();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    g_source_remove(tick);
    return held;
}

// Runs whatever is already pending, without waiting for anything new.
inline void drainMainContext() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Visible toplevels of `type`, in GTK's order.
inline std::vector<GtkWindow*> shownWindows(GType type) {
    std::vector<GtkWindow*> found;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) &&
            gtk_widget_get_visible(GTK_WIDGET(window))) {
            found.push_back(window);
        }
        g_object_unref(window);
    }
    return found;
}

// The one visible toplevel of `type`, once it is shown; null when none appears in
// time or when there are several.
inline GtkWindow* waitForWindow(GType type) {
    std::vector<GtkWindow*> shown;
    iterateUntil([&] {
        shown = shownWindows(type);
        return !shown.empty();
    });
    return shown.size() == 1 ? shown.front() : nullptr;
}

inline bool waitUntilGone(GType type) {
    return iterateUntil([&] { return shownWindows(type).empty(); });
}

// Every widget under `root` (included) that is of `type`, depth first.
inline std::vector<GtkWidget*> descendantsOfType(GtkWidget* root, GType type) {
    std::vector<GtkWidget*> found;
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) {
        found.push_back(root);
    }
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        auto more = descendantsOfType(child, type);
        found.insert(found.end(), more.begin(), more.end());
    }
    return found;
}

// A text property of a dialog ("text", "secondary-text"); "(null)" when unset.
inline std::string stringProperty(GtkWindow* dialog, const char* name) {
    gchar* value = nullptr;
    g_object_get(dialog, name, &value, nullptr);
    std::string text = value != nullptr ? value : "(null)";
    g_free(value);
    return text;
}

// The dialog's button that answers `response`; null when there is none.
inline GtkButton* buttonFor(GtkWindow* dialog, int response) {
    GtkWidget* widget = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return widget != nullptr && GTK_IS_BUTTON(widget) ? GTK_BUTTON(widget) : nullptr;
}

// Presses the button the way the keyboard does (activation), not by faking a
// response, so the dialog's own handling of the button runs.
inline void press(GtkButton* button) {
    gtk_widget_activate(GTK_WIDGET(button));
}

// What the Escape key does in a dialog.
inline void pressEscape(GtkWindow* dialog) {
    g_signal_emit_by_name(dialog, "close");
}

// What the window's close button does.
inline void closeWindow(GtkWindow* dialog) {
    gtk_window_close(dialog);
}

// A realized, visible window to put sheets on. GTK owns it; the test holds no
// reference of its own, since an extra reference would postpone the window's
// destruction (and with it that of its sheets) past gtk_window_destroy.
class TestWindow {
public:
    TestWindow() : window_(GTK_WINDOW(gtk_window_new())) {
        g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        gtk_window_set_default_size(window_, 400, 300);
        gtk_window_present(window_);
        iterateUntil([this] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); });
    }
    ~TestWindow() {
        destroy();
        drainMainContext();
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    GtkWindow* get() const { return window_; }
    void destroy() {
        if (window_ == nullptr) {
            return;
        }
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        gtk_window_destroy(std::exchange(window_, nullptr));
    }

private:
    GtkWindow* window_;
};

// --- file choosers ---------------------------------------------------------

// Selects `item` in the panel as a person would before confirming. A folder is
// opened rather than selected in its parent: a selection made before GTK has
// loaded the parent's listing is dropped, and the panel would answer the parent.
inline bool selectInChooser(GtkWindow* panel, const std::filesystem::path& item) {
    GFile* wanted = g_file_new_for_path(item.c_str());
    if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)) ==
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), wanted, nullptr);
    } else {
        gtk_file_chooser_set_file(GTK_FILE_CHOOSER(panel), wanted, nullptr);
    }
    const bool selected = iterateUntil([&] {
        GFile* current = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(panel));
        const bool same = current != nullptr && g_file_equal(current, wanted);
        if (current != nullptr) {
            g_object_unref(current);
        }
        return same;
    });
    g_object_unref(wanted);
    return selected;
}

// --- save dialogs -------------------------------------------------------------

// The path of `file` (which this takes), or none.
inline std::optional<std::filesystem::path> fileOf(GFile* file) {
    std::optional<std::filesystem::path> result;
    if (file == nullptr) {
        return result;
    }
    if (char* path = g_file_get_path(file)) {
        result = std::filesystem::path(path);
        g_free(path);
    }
    g_object_unref(file);
    return result;
}

// Closes what GTK's chooser shows when a folder change cancels the loading of
// the folder it started in ("The folder contents could not be displayed").
inline bool dismissChooserErrors() {
    bool any = false;
    for (GtkWindow* error : shownWindows(GTK_TYPE_MESSAGE_DIALOG)) {
        if (buttonFor(error, GTK_RESPONSE_ACCEPT) == nullptr) {
            gtk_window_destroy(error);
            any = true;
        }
    }
    drainMainContext();
    return any;
}

inline bool nameDestination(GtkWindow* dialog, const std::filesystem::path& destination) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    for (int attempt = 0; attempt < 5; ++attempt) {
        dismissChooserErrors();
        GFile* folder = g_file_new_for_path(destination.parent_path().c_str());
        gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
        g_object_unref(folder);
        iterateUntil(
            [&] {
                return fileOf(gtk_file_chooser_get_current_folder(chooser)) ==
                       destination.parent_path();
            },
            std::chrono::seconds(5));
        gtk_file_chooser_set_current_name(chooser, destination.filename().c_str());
        iterateUntil([&] { return fileOf(gtk_file_chooser_get_file(chooser)) == destination; },
                     std::chrono::seconds(5));
        if (!dismissChooserErrors() && fileOf(gtk_file_chooser_get_file(chooser)) == destination) {
            return true;
        }
    }
    return false;
}

// Names `destination` in the save dialog as a person would, then presses Export.
inline bool answerSaveDialog(GtkWindow* dialog, const std::filesystem::path& destination) {
    if (!nameDestination(dialog, destination)) {
        ADD_FAILURE() << "the dialog did not take " << destination;
        return false;
    }
    GtkButton* accept = buttonFor(dialog, GTK_RESPONSE_ACCEPT);
    if (accept == nullptr) {
        ADD_FAILURE() << "no Export button";
        return false;
    }
    press(accept);
    // Over an existing file the dialog first asks whether to replace it.
    iterateUntil([] {
        return shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG).empty() ||
               !shownWindows(GTK_TYPE_MESSAGE_DIALOG).empty();
    });
    if (const auto asked = shownWindows(GTK_TYPE_MESSAGE_DIALOG); !asked.empty()) {
        GtkButton* replace = buttonFor(asked.front(), GTK_RESPONSE_ACCEPT);
        if (replace == nullptr) {
            ADD_FAILURE() << "no Replace button in the replace question";
            return false;
        }
        press(replace);
    }
    return waitUntilGone(GTK_TYPE_FILE_CHOOSER_DIALOG);
}

}  // namespace halcyra::test

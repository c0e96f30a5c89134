#pragma once

#include <gtk/gtk.h>

#include <exception>
#include <functional>
#include <utility>

namespace halcyra {

// Runs one piece of a GTK callback so that nothing it throws reaches GTK: an
// exception is logged as a warning naming `what`.
template <typename F>
void guarded(const char* what, F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& error) {
        g_warning("%s failed: %s", what, error.what());
    } catch (...) {
        g_warning("%s failed", what);
    }
}

// Runs `action` each time the button is clicked. The action lives as long as the
// connection (it is destroyed with the button). An exception it throws is logged as a
// warning and never reaches GTK.
//
// Thread affinity: the main thread.
void connectClicked(GtkWidget* button, std::function<void()> action);

// The first widget named `name` (gtk_widget_set_name) in the tree under `root`,
// `root` included, depth first; null when there is none.
GtkWidget* findWidgetNamed(GtkWidget* root, const char* name);

}  // namespace halcyra

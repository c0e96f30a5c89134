/*
 * Connects C++ callables to button clicks, each connection owning a heap copy of its action, and
 * searches widget trees by name.
 */
#include "app/GtkCallbacks.h"

#include <cstring>
#include <exception>

namespace halcyra {
namespace {

void clicked(GtkButton*, gpointer data) noexcept {
    // An empty action throws std::bad_function_call, so it ends as a logged warning.
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (const std::exception& error) {
        g_warning("a button action failed: %s", error.what());
    } catch (...) {
        g_warning("a button action failed");
    }
}

// GLib calls this when the closure is finalized, which frees the copy made in connectClicked.
void destroyAction(gpointer data, GClosure*) noexcept {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void connectClicked(GtkWidget* button, std::function<void()> action) {
    g_signal_connect_data(button, "clicked", G_CALLBACK(clicked),
                          new std::function<void()>(std::move(action)), destroyAction,
                          GConnectFlags(0));
}

GtkWidget* findWidgetNamed(GtkWidget* root, const char* name) {
    if (root == nullptr) return nullptr;
    // A widget without a set name reports its type name, so "GtkButton" matches any unnamed plain
    // button.
    if (std::strcmp(gtk_widget_get_name(root), name) == 0) return root;
    for (GtkWidget* child = gtk_widget_get_first_child(root); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findWidgetNamed(child, name)) return found;
    }
    return nullptr;
}

}  // namespace halcyra

#pragma once

#include <gtk/gtk.h>

namespace halcyra {

// The window a flow was started for, for as long as it lives: a flow's dialogs
// come later, and the person may have closed the window meanwhile. Meant for a
// coroutine frame, which never moves.
//
// Thread affinity: the main thread.
class WeakWindow {
public:
    explicit WeakWindow(GtkWindow* window) { g_weak_ref_init(&ref_, window); }
    ~WeakWindow() { g_weak_ref_clear(&ref_); }
    WeakWindow(const WeakWindow&) = delete;
    WeakWindow& operator=(const WeakWindow&) = delete;

    // The window, or null once it is gone or going. GTK holds the window while it
    // is open, so the pointer stays good on the main thread without a reference.
    GtkWindow* get() const {
        gpointer object = g_weak_ref_get(const_cast<GWeakRef*>(&ref_));
        if (object == nullptr) {
            return nullptr;
        }
        g_object_unref(object);
        GtkWidget* widget = GTK_WIDGET(object);
        return gtk_widget_in_destruction(widget) ? nullptr : GTK_WINDOW(widget);
    }

private:
    GWeakRef ref_;
};

}  // namespace halcyra

/*
 * Centres a dialog that has no parent window on its monitor, on X11 displays. The entry point only
 * registers a tick callback, which waits until the widget has a size, moves the X window once and
 * then removes itself.
 */
#include "app/DialogPlacement.h"

#include <gdk/x11/gdkx.h>

namespace halcyra::dialogPlacement {
namespace {

GdkMonitor* monitorOf(GdkDisplay* display, GdkSurface* surface) {
    // A surface that is on no monitor falls back to the first one listed; null means there are
    // none.
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_surface(display, surface)) {
        return monitor;
    }
    GListModel* monitors = gdk_display_get_monitors(display);
    if (g_list_model_get_n_items(monitors) == 0) return nullptr;
    auto* first = static_cast<GdkMonitor*>(g_list_model_get_item(monitors, 0));
    // The display keeps its monitors.
    g_object_unref(first);
    return first;
}

// The first frame comes after the first layout, so the dialog's size is known.
gboolean centreOnFirstFrame(GtkWidget* widget, GdkFrameClock*, gpointer) noexcept {
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    // Without a size there is nothing to centre, so the callback stays for the next frame.
    if (width <= 0 || height <= 0) return G_SOURCE_CONTINUE;
    GtkNative* native = gtk_widget_get_native(widget);
    GdkSurface* surface = native != nullptr ? gtk_native_get_surface(native) : nullptr;
    // The parent is looked up here, so one set after centreWithoutParent still prevents the move.
    if (surface == nullptr || !GDK_IS_X11_SURFACE(surface) ||
        gtk_window_get_transient_for(GTK_WINDOW(widget)) != nullptr) {
        return G_SOURCE_REMOVE;
    }
    GdkDisplay* display = gdk_surface_get_display(surface);
    GdkMonitor* monitor = monitorOf(display, surface);
    if (monitor == nullptr) return G_SOURCE_REMOVE;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // Client-side decorations (a shadow) surround the widgets inside the surface.
    double insetX = 0;
    double insetY = 0;
    gtk_native_get_surface_transform(native, &insetX, &insetY);
    // The inset is one side's, hence doubled: width 400 with inset 20 gives 440.
    const int outerWidth = width + static_cast<int>(2 * insetX);
    const int outerHeight = height + static_cast<int>(2 * insetY);
    const int scale = gdk_surface_get_scale_factor(surface);
    // GDK measures in logical pixels, Xlib in device pixels: x 0, monitor width 1920, outer width
    // 440 and scale 2 give 740 * 2 = 1480.
    XMoveWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                (area.x + (area.width - outerWidth) / 2) * scale,
                (area.y + (area.height - outerHeight) / 2) * scale);
    return G_SOURCE_REMOVE;
}

}  // namespace

void centreWithoutParent(GtkWindow* dialog) {
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(dialog)))) return;
    gtk_widget_add_tick_callback(GTK_WIDGET(dialog), centreOnFirstFrame, nullptr, nullptr);
}

}  // namespace halcyra::dialogPlacement

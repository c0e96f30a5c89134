/*
 * Builds and presents the window in the constructor, then switches it between spinner and progress
 * bar until close destroys it. Both indicators exist from the start, and setFraction shows one and
 * hides the other. GTK may destroy the window first, along with its parent, so window_ is
 * registered as a weak pointer that then turns null, and setFraction and close check it before
 * touching a widget.
 */
#include "app/ProgressWindow.h"

#include <algorithm>
#include <string>
#include <utility>

#include "app/DialogPlacement.h"

namespace halcyra {

ProgressWindow::ProgressWindow(std::string_view text, GtkWindow* parent, std::string_view name) {
    const std::string label(text);
    window_ = GTK_WINDOW(gtk_window_new());
    // GObject keeps the address of window_ itself, so this object must stay in place while the
    // window lives.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    gtk_widget_set_name(GTK_WIDGET(window_), std::string(name).c_str());
    // Titled, or the window manager names it for itself ("Unnamed Window").
    gtk_window_set_title(window_, "Halcyra");
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_deletable(window_, FALSE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(window_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   label.c_str(), -1);
    // Returning TRUE from the handler stops GTK's default, which would destroy the window.
    g_signal_connect(window_, "close-request", G_CALLBACK(refuseClose), nullptr);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    // 360 by 80 with the 20-point insets outside the row.
    gtk_widget_set_size_request(row, 320, 40);
    gtk_widget_set_margin_top(row, 20);
    gtk_widget_set_margin_bottom(row, 20);
    gtk_widget_set_margin_start(row, 20);
    gtk_widget_set_margin_end(row, 20);

    spinner_ = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner_));
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(row), spinner_);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(column, TRUE);
    GtkWidget* caption = gtk_label_new(label.c_str());
    gtk_label_set_wrap(GTK_LABEL(caption), TRUE);
    // Narrow enough to wrap inside the row rather than widen the window.
    gtk_label_set_max_width_chars(GTK_LABEL(caption), 30);
    gtk_label_set_xalign(GTK_LABEL(caption), 0.0F);
    gtk_box_append(GTK_BOX(column), caption);
    bar_ = gtk_progress_bar_new();
    gtk_widget_set_visible(bar_, FALSE);
    gtk_box_append(GTK_BOX(column), bar_);
    gtk_box_append(GTK_BOX(row), column);
    gtk_window_set_child(window_, row);

    if (parent != nullptr) {
        gtk_window_set_modal(window_, TRUE);
        gtk_window_set_transient_for(window_, parent);
        gtk_window_set_destroy_with_parent(window_, TRUE);
    } else {
        dialogPlacement::centreWithoutParent(window_);
    }
    gtk_window_present(window_);
}

void ProgressWindow::setFraction(std::optional<double> fraction) {
    // spinner_ and bar_ are not cleared when the window goes, so window_ stands guard for all
    // three.
    if (window_ == nullptr) return;
    gtk_widget_set_visible(spinner_, !fraction.has_value());
    gtk_spinner_set_spinning(GTK_SPINNER(spinner_), !fraction.has_value());
    gtk_widget_set_visible(bar_, fraction.has_value());
    // A share outside the range is held to its ends: 1.2 fills the bar, -0.1 leaves it empty.
    if (fraction)
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(*fraction, 0.0, 1.0));
}

void ProgressWindow::close() {
    if (closed_) return;
    closed_ = true;
    if (window_ == nullptr) return;
    // window_ is null before the destruction starts, so anything that runs during it finds the
    // window gone. The weak pointer is removed with the same address it was added with; left in
    // place, GObject could write to it after this object has ended.
    GtkWindow* window = std::exchange(window_, nullptr);
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window_));
    gtk_window_destroy(window);
}

}  // namespace halcyra

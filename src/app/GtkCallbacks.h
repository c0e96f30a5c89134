#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <utility>

namespace halcyra {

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

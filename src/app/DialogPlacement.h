#pragma once

#include <gtk/gtk.h>

namespace halcyra {

// Where a dialog appears. GTK 4 leaves a window's place to the window manager, which
// puts a dialog with a parent over that parent; a dialog that belongs to no window
// lands wherever the manager (or, without one, the X server) puts new windows, often
// a corner of the screen.
//
// Thread affinity: the main thread.
namespace dialogPlacement {

// Centres `dialog` on its monitor once it has its size, when at that moment it has no
// parent (gtk_window_set_transient_for) and shows on X11. Call before presenting it.
// Elsewhere (Wayland) the compositor places it, and this does nothing.
void centreWithoutParent(GtkWindow* dialog);

}  // namespace dialogPlacement
}  // namespace halcyra

#pragma once

// Clicks and types the way a person does: through the X server's input, so that the page sees
// trusted events and WebKit a real user gesture. Script clicks and UI-run scripts
// cannot stand in for that where the shell tells a person's input from a page's.
//
// Uses the XTEST extension of the virtual display (tests/gui/with-display.sh). The
// libraries are GTK's own run-time dependencies, loaded when first needed, so the
// tests link nothing more. Main thread only.

#include <gtk/gtk.h>

#include <string>

namespace halcyra::test {

// Empty when real clicks can be made; otherwise why not.
const std::string& pointerUnavailable();

// A left click at (x, y) in `widget`'s own coordinates. The widget must be mapped in a
// window shown on the X11 display. False when no click could be made.
bool clickAt(GtkWidget* widget, double x, double y);

// Presses and releases the key of `keyval` (a GDK key value without modifiers, e.g.
// GDK_KEY_Escape) with the keyboard focus on `window`, which must be shown on the X11
// display. False when no key could be pressed.
bool pressKey(GtkWindow* window, guint keyval);

}  // namespace halcyra::test

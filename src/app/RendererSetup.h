#pragma once

#include <gtk/gtk.h>

#include "core/platform/RendererChoice.h"

namespace halcyra::rendererSetup {

// What the display's OpenGL tells about itself, through the EGL display GDK uses for
// it (Wayland, X11 with EGL) or GLX's renderer query (X11 with GLX), without making a
// context. On X11 GDK has set OpenGL up while opening the display, so reading costs
// well under a millisecond. With another vendor's driver, or without OpenGL, the
// facts stay unknown. GSK_RENDERER is read from the process environment.
GraphicsFacts readFacts(GdkDisplay* display);

// Chooses the renderer for the default display and, when the choice asks for one,
// sets GSK_RENDERER in this process's environment, where GTK reads it when the first
// window is realized (and keeps it for every later one). Main thread, after GTK is
// initialised and before any window is realized; the environment changes, so call it
// before threads of the shell's own exist.
RendererChoice apply();

}  // namespace halcyra::rendererSetup

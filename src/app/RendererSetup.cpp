#include "app/RendererSetup.h"

#include <epoxy/egl.h>
#include <epoxy/glx.h>
#include <gdk/wayland/gdkwayland.h>
#include <gdk/x11/gdkx.h>

namespace halcyra::rendererSetup {
namespace {

// GDK has prepared OpenGL on X11 while opening the display; elsewhere this is the
// work its GL renderer would do first anyway.
bool prepared(GdkDisplay* display) {
    GError* error = nullptr;
    if (gdk_display_prepare_gl(display, &error)) return true;
    g_clear_error(&error);
    return false;
}

EGLDisplay eglDisplayOf(GdkDisplay* display) {
    gpointer egl = nullptr;
    if (GDK_IS_X11_DISPLAY(display)) {
        egl = gdk_x11_display_get_egl_display(display);
    } else if (GDK_IS_WAYLAND_DISPLAY(display)) {
        egl = gdk_wayland_display_get_egl_display(display);
    }
    return egl != nullptr ? static_cast<EGLDisplay>(egl) : EGL_NO_DISPLAY;
}

// epoxy ends the process when a function has no provider: each is asked for only when
// its extension is there.
void readEgl(EGLDisplay egl, GraphicsFacts& facts) {
    if (epoxy_has_egl_extension(egl, "EGL_MESA_query_driver")) {
        if (const char* driver = eglGetDisplayDriverName(egl)) facts.driver = driver;
    }
    if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_query")) {
        EGLAttrib device = 0;
        if (eglQueryDisplayAttribEXT(egl, EGL_DEVICE_EXT, &device) == EGL_TRUE && device != 0) {
            if (const char* extensions = eglQueryDeviceStringEXT(
                    reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS)) {
                facts.deviceExtensions = extensions;
            }
        }
    }
}

// GLX answers from the screen GDK set up, without a context.
void readGlx(GdkDisplay* display, GraphicsFacts& facts) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    const int screen = gdk_x11_screen_get_screen_number(gdk_x11_display_get_screen(display));
    if (!epoxy_has_glx_extension(x, screen, "GLX_MESA_query_renderer")) return;
    unsigned int accelerated = 0;
    if (glXQueryRendererIntegerMESA(x, screen, 0, GLX_RENDERER_ACCELERATED_MESA, &accelerated)) {
        facts.accelerated = accelerated != 0;
    }
    if (const char* device =
            glXQueryRendererStringMESA(x, screen, 0, GLX_RENDERER_DEVICE_ID_MESA)) {
        facts.driver = device;
    }
}

}  // namespace

GraphicsFacts readFacts(GdkDisplay* display) {
    GraphicsFacts facts;
    if (const char* chosen = g_getenv("GSK_RENDERER"); chosen != nullptr && *chosen != '\0') {
        facts.personsRenderer = chosen;
    }
    if (display == nullptr || !prepared(display)) return facts;
    if (EGLDisplay egl = eglDisplayOf(display); egl != EGL_NO_DISPLAY) {
        readEgl(egl, facts);
    } else if (GDK_IS_X11_DISPLAY(display)) {
        readGlx(display, facts);
    }
    return facts;
}

RendererChoice apply() {
    RendererChoice choice = chooseRenderer(readFacts(gdk_display_get_default()));
    if (choice.renderer) g_setenv("GSK_RENDERER", choice.renderer->c_str(), TRUE);
    return choice;
}

}  // namespace halcyra::rendererSetup

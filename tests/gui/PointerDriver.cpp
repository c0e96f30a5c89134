/*
 * Sends real mouse and key input to GTK windows through X library functions that are looked up at
 * run time. The three free functions at the end share one object, built on first use, whose
 * constructor either fills every function pointer or records a problem text. Both input methods
 * test that text before they use a pointer, then go from the widget or window to its X11 surface
 * and display. They flush their requests but do not wait for the window to handle them, so true
 * means sent, not received.
 */
#include "gui/PointerDriver.h"

#include <dlfcn.h>
#include <gdk/x11/gdkx.h>

namespace halcyra::test {
namespace {

class XInput {
public:
    static XInput& instance() {
        // The outcome of loading, a failure included, is kept for the rest of the process and
        // never retried.
        static XInput input;
        return input;
    }

    const std::string& problem() const { return problem_; }

    bool click(GtkWidget* widget, double x, double y) const {
        if (!problem_.empty()) return false;
        GtkNative* native = gtk_widget_get_native(widget);
        if (native == nullptr) return false;
        GdkSurface* surface = gtk_native_get_surface(native);
        if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return false;
        double inNativeX = 0;
        double inNativeY = 0;
        // Newer GTK 4 releases deprecate this call; the macros silence the warning for it alone.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const bool translated = gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y,
                                                                 &inNativeX, &inNativeY);
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (!translated) return false;
        // Client-side decorations put the widget tree off the surface's origin.
        double offsetX = 0;
        double offsetY = 0;
        gtk_native_get_surface_transform(native, &offsetX, &offsetY);
        Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
        // With None as the source window the move is unconditional, and the target is relative to
        // the surface's own window. Adding 0.5 before the cast rounds to the nearest pixel: 10.4 +
        // 5.3 + 0.5 = 16.2 becomes 16.
        warpPointer_(display, None, gdk_x11_surface_get_xid(surface), 0, 0, 0, 0,
                     static_cast<int>(inNativeX + offsetX + 0.5),
                     static_cast<int>(inNativeY + offsetY + 0.5));
        // A fake button event happens wherever the pointer is, so the warp has to come first.
        fakeButton_(display, 1, True, 0);
        fakeButton_(display, 1, False, 0);
        // Xlib buffers requests; without the flush they could stay in this process.
        flush_(display);
        return true;
    }

    bool press(GtkWindow* window, guint keyval) const {
        if (!problem_.empty()) return false;
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
        if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return false;
        Display* display = gdk_x11_display_get_xdisplay(gdk_surface_get_display(surface));
        const unsigned code = keysymToKeycode_(display, keyval);
        // Xlib answers 0 when no key of the current keyboard map produces the key value.
        if (code == 0) return false;
        // Without a window manager nobody else gives the window the keyboard.
        setInputFocus_(display, gdk_x11_surface_get_xid(surface), RevertToParent, CurrentTime);
        fakeKey_(display, code, True, 0);
        fakeKey_(display, code, False, 0);
        flush_(display);
        return true;
    }

private:
    using WarpPointer = int (*)(Display*, Window, Window, int, int, unsigned, unsigned, int, int);
    using FakeButton = int (*)(Display*, unsigned, Bool, unsigned long);
    using Flush = int (*)(Display*);
    using FakeKey = int (*)(Display*, unsigned, Bool, unsigned long);
    using KeysymToKeycode = unsigned char (*)(Display*, unsigned long);
    using SetInputFocus = int (*)(Display*, Window, int, unsigned long);

    XInput() {
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
            problem_ = "the display is not an X11 display";
            return;
        }
        void* xlib = dlopen("libX11.so.6", RTLD_NOW);
        void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
        if (xlib == nullptr || xtest == nullptr) {
            // dlerror may return null, and a std::string must not be built from that. The library
            // handles are never closed, because the function pointers depend on them.
            const char* why = dlerror();
            problem_ = std::string("the X input libraries cannot be loaded: ") +
                       (why != nullptr ? why : "unknown reason");
            return;
        }
        warpPointer_ = reinterpret_cast<WarpPointer>(dlsym(xlib, "XWarpPointer"));
        flush_ = reinterpret_cast<Flush>(dlsym(xlib, "XFlush"));
        fakeButton_ = reinterpret_cast<FakeButton>(dlsym(xtest, "XTestFakeButtonEvent"));
        fakeKey_ = reinterpret_cast<FakeKey>(dlsym(xtest, "XTestFakeKeyEvent"));
        keysymToKeycode_ = reinterpret_cast<KeysymToKeycode>(dlsym(xlib, "XKeysymToKeycode"));
        setInputFocus_ = reinterpret_cast<SetInputFocus>(dlsym(xlib, "XSetInputFocus"));
        // One missing function turns off clicks and keys alike, so the callers need to test only
        // problem_.
        if (warpPointer_ == nullptr || flush_ == nullptr || fakeButton_ == nullptr ||
            fakeKey_ == nullptr || keysymToKeycode_ == nullptr || setInputFocus_ == nullptr) {
            problem_ = "the X input libraries lack a function the tests need";
        }
    }

    // Empty exactly when all the pointers below are set.
    std::string problem_;
    WarpPointer warpPointer_ = nullptr;
    FakeButton fakeButton_ = nullptr;
    Flush flush_ = nullptr;
    FakeKey fakeKey_ = nullptr;
    KeysymToKeycode keysymToKeycode_ = nullptr;
    SetInputFocus setInputFocus_ = nullptr;
};

}  // namespace

const std::string& pointerUnavailable() {
    return XInput::instance().problem();
}

bool clickAt(GtkWidget* widget, double x, double y) {
    return XInput::instance().click(widget, x, y);
}

bool pressKey(GtkWindow* window, guint keyval) {
    return XInput::instance().press(window, keyval);
}

}  // namespace halcyra::test

#include "gui/PointerDriver.h"

#include <dlfcn.h>
#include <gdk/x11/gdkx.h>

namespace halcyra::test {
namespace {

class XInput {
public:
    static XInput& instance() {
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
        warpPointer_(display, None, gdk_x11_surface_get_xid(surface), 0, 0, 0, 0,
                     static_cast<int>(inNativeX + offsetX + 0.5),
                     static_cast<int>(inNativeY + offsetY + 0.5));
        fakeButton_(display, 1, True, 0);
        fakeButton_(display, 1, False, 0);
        flush_(display);
        return true;
    }

private:
    using WarpPointer = int (*)(Display*, Window, Window, int, int, unsigned, unsigned, int, int);
    using FakeButton = int (*)(Display*, unsigned, Bool, unsigned long);
    using Flush = int (*)(Display*);

    XInput() {
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
            problem_ = "the display is not an X11 display";
            return;
        }
        void* xlib = dlopen("libX11.so.6", RTLD_NOW);
        void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
        if (xlib == nullptr || xtest == nullptr) {
            const char* why = dlerror();
            problem_ = std::string("the X input libraries cannot be loaded: ") +
                       (why != nullptr ? why : "unknown reason");
            return;
        }
        warpPointer_ = reinterpret_cast<WarpPointer>(dlsym(xlib, "XWarpPointer"));
        flush_ = reinterpret_cast<Flush>(dlsym(xlib, "XFlush"));
        fakeButton_ = reinterpret_cast<FakeButton>(dlsym(xtest, "XTestFakeButtonEvent"));
        if (warpPointer_ == nullptr || flush_ == nullptr || fakeButton_ == nullptr) {
            problem_ = "the X input libraries lack a function the tests need";
        }
    }

    std::string problem_;
    WarpPointer warpPointer_ = nullptr;
    FakeButton fakeButton_ = nullptr;
    Flush flush_ = nullptr;
};

}  // namespace

const std::string& pointerUnavailable() {
    return XInput::instance().problem();
}

bool clickAt(GtkWidget* widget, double x, double y) {
    return XInput::instance().click(widget, x, y);
}

}  // namespace halcyra::test

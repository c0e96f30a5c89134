/*
 * Runs a trim callback once a GTK window has painted nothing for a quiet spell. attach hangs a
 * Watch on the window as object data, and the window's realize and unrealize signals connect it to
 * the frame clock and release it again. A painted frame records its time and starts a timer if
 * none is pending; the timer then either waits out the remainder or runs the trim.
 */
#include "app/IdleHeapTrim.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "app/GtkCallbacks.h"

namespace halcyra {
namespace {

constexpr char kWatchKey[] = "halcyra-idle-heap-trim";

// Lives as the window's object data; every callback below runs on the main thread
// while the window does.
struct Watch {
    std::chrono::milliseconds quiet;
    std::function<void()> trim;
    GdkFrameClock* clock = nullptr;
    gulong paintHandler = 0;
    guint timer = 0;
    gint64 lastPaintUs = 0;

    ~Watch() {
        stopWatchingClock();
        if (timer != 0) g_source_remove(timer);
    }

    void watchClock(GtkWidget* window) {
        stopWatchingClock();
        clock = gtk_widget_get_frame_clock(window);
        if (clock == nullptr) return;
        // The reference keeps the clock alive until stopWatchingClock has disconnected the
        // handler, even if the window lets go of its clock first.
        g_object_ref(clock);
        paintHandler = g_signal_connect(clock, "after-paint", G_CALLBACK(&Watch::painted), this);
    }

    void stopWatchingClock() {
        if (clock == nullptr) return;
        g_signal_handler_disconnect(clock, paintHandler);
        g_object_unref(clock);
        clock = nullptr;
        paintHandler = 0;
    }

    // One timer per burst of frames: a frame only notes its time, and the timer
    // waits out what is left of the quiet spell when it finds a later frame.
    void arm(std::chrono::milliseconds delay) {
        timer = g_timeout_add(static_cast<guint>(delay.count()), &Watch::timerFired, this);
    }

    static void painted(GdkFrameClock*, gpointer data) noexcept {
        auto* self = static_cast<Watch*>(data);
        self->lastPaintUs = g_get_monotonic_time();
        if (self->timer == 0) self->arm(self->quiet);
    }

    static gboolean timerFired(gpointer data) noexcept {
        auto* self = static_cast<Watch*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first: a stale id
        // would keep painted from arming again and have the destructor remove a dead source.
        self->timer = 0;
        const auto sincePaint =
            std::chrono::microseconds(g_get_monotonic_time() - self->lastPaintUs);
        if (sincePaint < self->quiet) {
            // With quiet at 100 ms and the last frame 30 ms ago, the next wait is 70 ms. Rounding
            // up keeps the timer from firing a fraction of a millisecond early.
            self->arm(std::max(std::chrono::milliseconds(1),
                               std::chrono::ceil<std::chrono::milliseconds>(self->quiet -
                                                                            sincePaint)));
            return G_SOURCE_REMOVE;
        }
        guarded("giving the heap's free pages back", [&] { self->trim(); });
        return G_SOURCE_REMOVE;
    }

    static void realized(GtkWidget* window, gpointer data) noexcept {
        static_cast<Watch*>(data)->watchClock(window);
    }

    static void unrealized(GtkWidget*, gpointer data) noexcept {
        static_cast<Watch*>(data)->stopWatchingClock();
    }
};

}  // namespace

void IdleHeapTrim::attach(GtkWindow* window, std::chrono::milliseconds quiet,
                          std::function<void()> trim) {
    if (!trim) trim = [] { malloc_trim(0); };
    auto* watch = new Watch{.quiet = quiet, .trim = std::move(trim)};
    g_object_set_data_full(G_OBJECT(window), kWatchKey, watch,
                           [](gpointer data) { delete static_cast<Watch*>(data); });
    g_signal_connect(window, "realize", G_CALLBACK(&Watch::realized), watch);
    g_signal_connect(window, "unrealize", G_CALLBACK(&Watch::unrealized), watch);
    // A window realized before this call has already sent its realize signal, so its clock is
    // picked up here.
    if (gtk_widget_get_realized(GTK_WIDGET(window))) watch->watchClock(GTK_WIDGET(window));
}

}  // namespace halcyra

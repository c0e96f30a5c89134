#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>

namespace halcyra {

// Gives the heap's free pages back to the system once a window has stopped drawing.
//
// Where GTK draws with cairo, every frame of the page paints full-window images
// (several MiB each) that glibc serves from the heap and, once freed, keeps: after
// the start-up frames or an animation, the process stays that much larger while
// the window sits still. Trimming once per burst of frames, after a quiet spell,
// costs a few page faults when drawing starts again; trimming per frame would
// cost them on every frame.
//
// Thread affinity: the main thread; the trim runs there, in a GLib timeout.
class IdleHeapTrim {
public:
    static constexpr std::chrono::milliseconds kQuiet{100};

    // Watches `window`'s frame clock from its realization until it is destroyed;
    // `quiet` after the last frame painted, runs `trim` (by default malloc_trim).
    static void attach(GtkWindow* window, std::chrono::milliseconds quiet = kQuiet,
                       std::function<void()> trim = {});
};

}  // namespace halcyra

#include "app/IdleHeapTrim.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gui/DialogDriver.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

long residentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

GtkWidget* shownWindow() {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    return window;
}

// Freed heap memory in the middle of the heap (as a frame's images leave it) stays
// resident until something trims; once the window has drawn and gone quiet, it is
// given back.
TEST(IdleHeapTrimTest, GivesFreedHeapMemoryBackOnceTheWindowStopsDrawing) {
    test::gtkTestHome();
    int trims = 0;
    GtkWidget* window = shownWindow();
    IdleHeapTrim::attach(GTK_WINDOW(window), 100ms, [&] {
        malloc_trim(0);
        ++trims;
    });
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(test::iterateUntil([&] { return trims >= 1; })) << "no trim after the first frames";

    // 48 MiB in blocks well below any mmap threshold, so they come from the heap; the
    // highest of them stays, which keeps the heap's top from shrinking on its own.
    constexpr size_t kBlock = 64 * 1024;
    constexpr size_t kBlocks = 768;
    std::vector<void*> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
        void* block = std::malloc(kBlock);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, kBlock);
        blocks.push_back(block);
    }
    void* pin = *std::max_element(blocks.begin(), blocks.end());
    const long beforeFree = residentBytes();
    for (void* block : blocks) {
        if (block != pin) std::free(block);
    }
    const long afterFree = residentBytes();
    ASSERT_GT(afterFree, beforeFree - 8L * 1024 * 1024)
        << "the allocator gave the memory back by itself; nothing is left to show";

    const int trimsBefore = trims;
    gtk_widget_queue_draw(window);
    ASSERT_TRUE(test::iterateUntil([&] { return trims > trimsBefore; }))
        << "no trim after the window drew and went quiet";
    EXPECT_LT(residentBytes(), afterFree - 32L * 1024 * 1024);

    std::free(pin);
    gtk_window_destroy(GTK_WINDOW(window));
    test::drainMainContext();
}

// A burst of frames (an animation) is trimmed after its last frame, never between two
// of its frames: a trim there would make every next frame fault its images in again.
TEST(IdleHeapTrimTest, TrimsOnlyAfterAQuietSpell) {
    test::gtkTestHome();
    constexpr auto kQuiet = 250ms;
    std::vector<gint64> paintsUs;
    std::vector<gint64> trimsUs;
    GtkWidget* window = shownWindow();
    IdleHeapTrim::attach(GTK_WINDOW(window), kQuiet,
                         [&] { trimsUs.push_back(g_get_monotonic_time()); });
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                         g_signal_connect(gtk_widget_get_frame_clock(widget), "after-paint",
                                          G_CALLBACK(+[](GdkFrameClock*, gpointer paints) {
                                              static_cast<std::vector<gint64>*>(paints)
                                                  ->push_back(g_get_monotonic_time());
                                          }),
                                          data);
                     }),
                     &paintsUs);
    gtk_window_present(GTK_WINDOW(window));

    // Sixty frames in a row: each tick asks for the next one.
    int frames = 0;
    gtk_widget_add_tick_callback(
        window,
        [](GtkWidget* widget, GdkFrameClock*, gpointer data) -> gboolean {
            gtk_widget_queue_draw(widget);
            return ++*static_cast<int*>(data) < 60 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &frames, nullptr);
    ASSERT_TRUE(test::iterateUntil([&] { return frames >= 60 && !trimsUs.empty(); }));
    test::iterateUntil([] { return false; }, 2 * kQuiet);

    ASSERT_GE(paintsUs.size(), 30u);
    for (gint64 trim : trimsUs) {
        gint64 lastPaint = 0;
        for (gint64 paint : paintsUs) {
            if (paint <= trim) lastPaint = paint;
        }
        // A millisecond of slack: this test notes each frame just after the trimmer does.
        EXPECT_GE(trim - lastPaint, std::chrono::microseconds(kQuiet - 1ms).count())
            << "a trim came " << (trim - lastPaint) / 1000 << " ms after a frame";
    }
    // Quiet spells come only after the burst (or, on a machine that stalls a frame for
    // longer than the spell, inside it): far fewer trims than frames.
    EXPECT_LE(trimsUs.size(), paintsUs.size() / 10);

    gtk_window_destroy(GTK_WINDOW(window));
    test::drainMainContext();
}

}  // namespace
}  // namespace halcyra

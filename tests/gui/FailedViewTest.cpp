/*
 * Clicks one of the secondary buttons in a real window, then presses Return and checks that the
 * retry callback runs once while the clicked button's own callback is not run again. The callbacks
 * handed to the view only bump counters or collect URIs in locals of the loop body, so each case
 * starts from zero with a new view and window.
 */
#include "app/FailedView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/DialogDriver.h"
#include "gui/PointerDriver.h"

namespace halcyra {
namespace {

// Returns the first match in the order descendantsOfType yields, or nullptr when no widget has the
// name.
GtkWidget* namedWidget(GtkWidget* root, const char* name) {
    for (GtkWidget* widget : test::descendantsOfType(root, GTK_TYPE_WIDGET)) {
        if (std::string(gtk_widget_get_name(widget)) == name) return widget;
    }
    return nullptr;
}

// Return answers the window's default button, Retry, also after the person clicked
// one of the other buttons.
TEST(FailedViewTest, ReturnRunsRetryAfterAClickOnAnotherButton) {
    test::gtkTestHome();
    if (!test::pointerUnavailable().empty()) GTEST_SKIP() << test::pointerUnavailable();
    struct Case {
        const char* clicked;
        int shown = 0;
        int exported = 0;
    };
    Case cases[] = {{FailedView::showLogName, 1, 0}, {FailedView::exportName, 0, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.clicked);
        int retries = 0;
        int exports = 0;
        std::vector<std::string> opened;
        FailedView view(
            "The web server did not answer.", "/nowhere/logs", std::nullopt,
            FailedView::Actions{.onRetry = [&] { ++retries; },
                                .onExportDiagnostics = [&] { ++exports; },
                                .openUri = [&](const std::string& uri) { opened.push_back(uri); }});
        GtkWidget* window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_window_set_child(GTK_WINDOW(window), view.widget());
        gtk_window_present(GTK_WINDOW(window));
        GtkWidget* button = namedWidget(view.widget(), c.clicked);
        ASSERT_NE(button, nullptr);
        // The click position is computed from the button's size, so it must be mapped and
        // allocated first.
        ASSERT_TRUE(test::iterateUntil(
            [&] { return gtk_widget_get_mapped(button) && gtk_widget_get_width(button) > 0; }));

        ASSERT_TRUE(test::clickAt(button, gtk_widget_get_width(button) / 2.0,
                                  gtk_widget_get_height(button) / 2.0));
        // Waits for the click to take effect before Return is sent; the sum is 1 whichever button
        // the case clicks.
        ASSERT_TRUE(
            test::iterateUntil([&] { return static_cast<int>(opened.size()) + exports == 1; }));
        ASSERT_TRUE(test::pressKey(GTK_WINDOW(window), GDK_KEY_Return));
        EXPECT_TRUE(test::iterateUntil([&] { return retries == 1; }));
        // Lets late callbacks arrive before the final counts: if Return also triggered the export
        // button, exports would be 2, not 1.
        test::drainMainContext();
        EXPECT_EQ(static_cast<int>(opened.size()), c.shown);
        EXPECT_EQ(exports, c.exported);
        EXPECT_EQ(retries, 1);
        gtk_window_destroy(GTK_WINDOW(window));
        test::drainMainContext();
    }
}

}  // namespace
}  // namespace halcyra

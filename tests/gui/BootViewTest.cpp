#include "app/BootView.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app/ShellStyle.h"
#include "gui/DialogDriver.h"
#include "gui/shell/ShellHarness.h"

namespace halcyra {
namespace {

bool mapped(const char* library) {
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(library) != std::string::npos;
}

// Pixels of `texture` clearly darker than the theme's light background.
int darkPixels(GdkTexture* texture) {
    const int width = gdk_texture_get_width(texture);
    const int height = gdk_texture_get_height(texture);
    std::string pixels(static_cast<size_t>(width) * height * 4, '\0');
    gdk_texture_download(texture, reinterpret_cast<guchar*>(pixels.data()), width * 4);
    int dark = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        // Premultiplied BGRA: a visible pixel with little light in it.
        const auto alpha = static_cast<unsigned char>(pixels[i + 3]);
        const auto green = static_cast<unsigned char>(pixels[i + 1]);
        if (alpha > 128 && green < 128) ++dark;
    }
    return dark;
}

// The spinner is the theme's, drawn from a PNG the build encoded from the theme's SVG:
// an SVG icon would load an SVG renderer (several MiB resident) for this one icon.
TEST(BootViewTest, TheSpinnerDrawsWithoutLoadingAnSvgRenderer) {
    test::gtkTestHome();
    shellStyle::install();
    ASSERT_FALSE(mapped("librsvg")) << "something loaded the SVG renderer before the test";
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                        "halcyra-process-working-symbolic"));

    BootView view("/nowhere/logs", std::nullopt, "Starting Halcyra…", std::nullopt);
    GtkWidget* window = gtk_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
    gtk_window_set_child(GTK_WINDOW(window), view.widget());
    gtk_window_present(GTK_WINDOW(window));
    const auto spinners = test::descendantsOfType(view.widget(), GTK_TYPE_SPINNER);
    ASSERT_EQ(spinners.size(), 1u);
    GtkWidget* spinner = spinners.front();
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_get_width(spinner) > 0; }));

    // The spinner as the window's frame drew it.
    GdkTexture* texture = nullptr;
    ASSERT_TRUE(test::iterateUntil(
        [&] { return (texture = test::renderWidget(spinner)) != nullptr; }));
    // A ring of the text's colour, not an empty square or the missing-icon picture.
    EXPECT_GT(darkPixels(texture), 40);
    g_object_unref(texture);

    EXPECT_FALSE(mapped("librsvg"));
    gtk_window_destroy(GTK_WINDOW(window));
    test::drainMainContext();
}

}  // namespace
}  // namespace halcyra

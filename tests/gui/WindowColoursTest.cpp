// The main window's menu bar stays readable through every change of theme, whether the
// Appearance menu or the page itself makes it, at every moment on the way: the real
// shell with the stand-in page; the titles' colours and the background behind them are
// read from what the window last painted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/MenuBar.h"
#include "core/shell/CSSColor.h"
#include "gui/DialogDriver.h"
#include "gui/MenuTestSupport.h"
#include "gui/shell/ShellHarness.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

std::string describe(const CSSColor& color) {
    char text[64];
    std::snprintf(text, sizeof text, "rgb(%ld, %ld, %ld)", std::lround(color.red * 255),
                  std::lround(color.green * 255), std::lround(color.blue * 255));
    return text;
}

// `top` as it shows over the opaque `bottom`.
CSSColor over(const CSSColor& top, const CSSColor& bottom) {
    const auto mix = [&](double front, double back) {
        return front * top.alpha + back * (1 - top.alpha);
    };
    return {.red = mix(top.red, bottom.red),
            .green = mix(top.green, bottom.green),
            .blue = mix(top.blue, bottom.blue),
            .alpha = 1};
}

bool sameBytes(const CSSColor& a, const CSSColor& b) {
    const auto near = [](double x, double y) { return std::abs(x - y) * 255 <= 1.01; };
    return near(a.red, b.red) && near(a.green, b.green) && near(a.blue, b.blue);
}

// One pixel of a texture, as an opaque colour.
std::optional<CSSColor> pixel(GdkTexture* texture, int x, int y) {
    const int width = gdk_texture_get_width(texture);
    const int height = gdk_texture_get_height(texture);
    if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
    std::vector<guchar> data(static_cast<std::size_t>(width) * height * 4);
    gdk_texture_download(texture, data.data(), static_cast<gsize>(width) * 4);
    // Cairo's format: premultiplied ARGB in one native-endian 32-bit word.
    guint32 word = 0;
    std::memcpy(&word, &data[(static_cast<std::size_t>(y) * width + x) * 4], 4);
    const double alpha = ((word >> 24) & 0xff) / 255.0;
    if (alpha <= 0) return std::nullopt;
    const auto channel = [&](int shift) { return ((word >> shift) & 0xff) / 255.0 / alpha; };
    return CSSColor{.red = channel(16), .green = channel(8), .blue = channel(0), .alpha = 1};
}

// How the menu bar reads at one moment: its worst title.
struct Reading {
    double contrast = 0;
    std::string title;
    CSSColor text;
    CSSColor background;
    std::string what() const {
        char ratio[32];
        std::snprintf(ratio, sizeof ratio, "%.2f", contrast);
        return "\"" + title + "\" in " + describe(text) + " on " + describe(background) +
               " (contrast " + ratio + ")";
    }
};

class WindowColoursTest : public test::ShellHarness {
protected:
    static GtkWidget* menuBar(GtkWindow* window) {
        const auto bars = test::descendantsOfType(GTK_WIDGET(window), GTK_TYPE_POPOVER_MENU_BAR);
        return bars.empty() ? nullptr : bars.front();
    }

    // The bar's titles (File, Edit, ...): each item's own label, not its menu's.
    static std::vector<GtkWidget*> titles(GtkWidget* bar) {
        std::vector<GtkWidget*> labels;
        for (GtkWidget* item = gtk_widget_get_first_child(bar); item != nullptr;
             item = gtk_widget_get_next_sibling(item)) {
            for (GtkWidget* child = gtk_widget_get_first_child(item); child != nullptr;
                 child = gtk_widget_get_next_sibling(child)) {
                if (GTK_IS_LABEL(child)) labels.push_back(child);
            }
        }
        return labels;
    }

    // What is drawn behind the titles now: the rendered window, read in the bar to the
    // right of its last title.
    static std::optional<CSSColor> barBackground(GtkWindow* window) {
        GtkWidget* bar = menuBar(window);
        if (bar == nullptr) return std::nullopt;
        double x = 0;
        double y = 0;
        if (!gtk_widget_translate_coordinates(bar, GTK_WIDGET(window),
                                              gtk_widget_get_width(bar) - 4.0,
                                              gtk_widget_get_height(bar) / 2.0, &x, &y)) {
            return std::nullopt;
        }
        GdkTexture* texture = test::renderWidget(GTK_WIDGET(window));
        if (texture == nullptr) return std::nullopt;
        auto color = pixel(texture, static_cast<int>(x), static_cast<int>(y));
        g_object_unref(texture);
        return color;
    }

    // The colour `label`'s text was last painted in: the text in its render node, as
    // the window's last frame drew it (its style may already be newer), with the
    // opacity around it. None before the label has been painted.
    static std::optional<CSSColor> paintedTextColour(GtkWidget* label) {
        GdkPaintable* paintable = gtk_widget_paintable_new(label);
        GtkSnapshot* snapshot = gtk_snapshot_new();
        gdk_paintable_snapshot(paintable, snapshot, gtk_widget_get_width(label),
                               gtk_widget_get_height(label));
        GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
        g_object_unref(paintable);
        if (node == nullptr) return std::nullopt;
        auto color = textColourIn(node, 1);
        gsk_render_node_unref(node);
        return color;
    }

    static std::optional<CSSColor> textColourIn(GskRenderNode* node, double opacity) {
        switch (gsk_render_node_get_node_type(node)) {
            case GSK_TEXT_NODE: {
                const GdkRGBA* rgba = gsk_text_node_get_color(node);
                return CSSColor{.red = rgba->red,
                                .green = rgba->green,
                                .blue = rgba->blue,
                                .alpha = rgba->alpha * opacity};
            }
            case GSK_CONTAINER_NODE:
                for (guint i = 0; i < gsk_container_node_get_n_children(node); ++i) {
                    if (auto color = textColourIn(gsk_container_node_get_child(node, i), opacity))
                        return color;
                }
                return std::nullopt;
            case GSK_OPACITY_NODE:
                return textColourIn(gsk_opacity_node_get_child(node),
                                    opacity * gsk_opacity_node_get_opacity(node));
            case GSK_TRANSFORM_NODE:
                return textColourIn(gsk_transform_node_get_child(node), opacity);
            case GSK_CLIP_NODE:
                return textColourIn(gsk_clip_node_get_child(node), opacity);
            case GSK_ROUNDED_CLIP_NODE:
                return textColourIn(gsk_rounded_clip_node_get_child(node), opacity);
            case GSK_SHADOW_NODE:
                return textColourIn(gsk_shadow_node_get_child(node), opacity);
            case GSK_DEBUG_NODE:
                return textColourIn(gsk_debug_node_get_child(node), opacity);
            default:
                return std::nullopt;
        }
    }

    static std::optional<Reading> reading(GtkWidget* title, const CSSColor& background) {
        const auto painted = paintedTextColour(title);
        if (!painted) return std::nullopt;
        const CSSColor text = over(*painted, background);
        return Reading{CSSColor::contrastRatio(text, background),
                       gtk_label_get_text(GTK_LABEL(title)), text, background};
    }

    // The worst title of the bar as the window shows it now.
    static std::optional<Reading> readBar(GtkWindow* window) {
        const auto background = barBackground(window);
        GtkWidget* bar = menuBar(window);
        if (!background || bar == nullptr) return std::nullopt;
        std::optional<Reading> worst;
        for (GtkWidget* title : titles(bar)) {
            const auto now = reading(title, *background);
            if (now && (!worst || now->contrast < worst->contrast)) worst = now;
        }
        return worst;
    }

    // Iterates the main loop until `condition` holds, reading the bar at every turn and
    // keeping the worst reading in `worst_`.
    bool watchUntil(GtkWindow* window, const std::function<bool()>& condition,
                    std::chrono::milliseconds limit) {
        return waitUntil(
            [&] {
                if (const auto now = readBar(window);
                    now && (!worst_ || now->contrast < worst_->contrast)) {
                    worst_ = now;
                }
                return condition();
            },
            limit);
    }

    // Starts `body` (an async function body returning text) in the page; `result`
    // gets its text once it has run.
    static void startScript(WebKitWebView* view, const std::string& body,
                            std::shared_ptr<std::optional<std::string>> result) {
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<std::optional<std::string>>> out(
                    static_cast<std::shared_ptr<std::optional<std::string>>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), res, &error);
                if (value == nullptr) {
                    **out = std::string("script failed: ") + error->message;
                    g_error_free(error);
                    return;
                }
                gchar* text = jsc_value_to_string(value);
                **out = text;
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<std::optional<std::string>>(std::move(result)));
    }

    std::string appearance(HalcyraApp& app) const {
        GVariant* state = g_action_group_get_action_state(G_ACTION_GROUP(app.application()),
                                                          MenuBar::appearanceAction);
        std::string text = state != nullptr ? g_variant_get_string(state, nullptr) : "";
        if (state != nullptr) g_variant_unref(state);
        return text;
    }

    // Where screenshots go: $HALCYRA_SCREENSHOT_DIR when set, else the test's folder.
    std::filesystem::path screenshot(const std::string& name) const {
        const char* folder = std::getenv("HALCYRA_SCREENSHOT_DIR");
        return (folder != nullptr && *folder != '\0' ? std::filesystem::path(folder)
                                                     : home_.path() / "shots") /
               name;
    }

    // Saves what the window shows for people to look at; the checks do not read it.
    void picture(GtkWindow* window, const std::string& name) const {
        if (!test::saveWindowPng(window, screenshot(name))) {
            std::cerr << "No picture of the window for " << name << "\n";
        }
    }

    std::optional<Reading> worst_;
};

TEST_F(WindowColoursTest, MenuBarTitlesStayReadableThroughEveryThemeChange) {
    struct Change {
        const char* name;
        bool fromMenu;  // View › Appearance, else the page's own theme control
        const char* theme;
    } changes[] = {
        {"menu-dark", true, "dark"},
        {"page-light", false, "light"},
        {"page-dark", false, "dark"},
        // The page then follows the desktop's preference, which the shell gives back.
        {"menu-system", true, "system"},
    };
    auto app = makeApp();
    run(*app, [&] {
        WebKitWebView* view = waitForPage(*app);
        ASSERT_NE(view, nullptr);
        GtkWindow* window = mainWindow(*app);
        ASSERT_TRUE(waitUntil([&] {
            return g_action_group_get_action_enabled(G_ACTION_GROUP(app->application()),
                                                     MenuBar::appearanceAction);
        })) << "the page never reported its state";
        // The page has loaded and the window has taken its colour.
        const auto loaded = CSSColor::parse(
            nlohmann::json::parse(
                runInPage(view,
                          "while (document.readyState !== 'complete')"
                          "  await new Promise((done) => setTimeout(done, 25));"
                          "return getComputedStyle(document.documentElement).backgroundColor;"))
                .get<std::string>());
        ASSERT_TRUE(loaded.has_value());
        ASSERT_TRUE(waitUntil([&] {
            const auto shown = barBackground(window);
            return shown && sameBytes(*shown, *loaded) && !webkit_web_view_is_loading(view);
        }));
        const auto start = readBar(window);
        ASSERT_TRUE(start.has_value()) << "the window shows no menu bar";
        EXPECT_GE(start->contrast, 4.5) << start->what();
        picture(window, "theme-start.png");

        for (const Change& change : changes) {
            SCOPED_TRACE(change.name);
            worst_.reset();
            if (change.fromMenu) {
                g_action_group_activate_action(G_ACTION_GROUP(app->application()),
                                               MenuBar::appearanceAction,
                                               g_variant_new_string(change.theme));
            } else {
                const std::string script =
                    std::string("const select = document.getElementById('theme'); ") +
                    "select.value = '" + change.theme +
                    "'; select.dispatchEvent(new Event('change')); return 'ok';";
                startScript(view, script, std::make_shared<std::optional<std::string>>());
            }
            // The page reports its new theme, and the shell's appearance follows it.
            ASSERT_TRUE(watchUntil(
                window, [&] { return appearance(*app) == change.theme; }, 30s));

            // What the page paints once it follows the appearance it now has.
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                         nullptr);
            auto painted = std::make_shared<std::optional<std::string>>();
            startScript(view,
                        std::string("const dark = ") + (dark ? "true" : "false") +
                            "; const query = matchMedia('(prefers-color-scheme: dark)');"
                            "for (let i = 0; i < 400 && query.matches !== dark; i++)"
                            "  await new Promise((done) => setTimeout(done, 25));"
                            "return getComputedStyle(document.documentElement).backgroundColor;",
                        painted);
            ASSERT_TRUE(watchUntil(
                window, [&] { return painted->has_value(); }, 30s));
            const auto pageColour = CSSColor::parse(**painted);
            ASSERT_TRUE(pageColour.has_value()) << **painted;

            // The window takes the page's new colour without a reload.
            std::optional<CSSColor> shown;
            EXPECT_TRUE(watchUntil(
                window,
                [&] {
                    shown = barBackground(window);
                    return shown && sameBytes(*shown, *pageColour);
                },
                20s))
                << "the page paints " << describe(*pageColour) << ", the menu bar shows "
                << (shown ? describe(*shown) : std::string("nothing"));
            // Let the frame clock paint what followed.
            watchUntil(
                window, [] { return false; }, 500ms);
            ASSERT_TRUE(worst_.has_value());
            EXPECT_GE(worst_->contrast, 4.5) << "the worst moment: " << worst_->what();
            picture(window, std::string("theme-") + change.name + ".png");

            // An open menu's title reads as well.
            GtkPopover* menu = test::menuPopover(window, "View");
            ASSERT_NE(menu, nullptr);
            GtkWidget* item = gtk_widget_get_parent(GTK_WIDGET(menu));
            gtk_popover_popup(menu);
            EXPECT_TRUE(waitUntil(
                [&] { return (gtk_widget_get_state_flags(item) & GTK_STATE_FLAG_SELECTED) != 0; }));
            watchUntil(
                window, [] { return false; }, 300ms);
            if (const auto background = barBackground(window)) {
                for (GtkWidget* title : titles(menuBar(window))) {
                    if (gtk_widget_get_parent(title) != item) continue;
                    const auto open = reading(title, *background);
                    ASSERT_TRUE(open.has_value());
                    EXPECT_GE(open->contrast, 4.5) << "the open menu's title: " << open->what();
                }
            }
            picture(window, std::string("theme-") + change.name + "-open.png");
            gtk_popover_popdown(menu);
            EXPECT_TRUE(waitUntil([&] { return !gtk_widget_get_mapped(GTK_WIDGET(menu)); }));
        }
    });
}

}  // namespace
}  // namespace halcyra

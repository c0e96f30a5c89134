/*
 * Installs the shell's style sheet and icons for the default display and makes two layout helpers:
 * a box that caps its child's width and a centred column. widthClamp stores the maximum on the box
 * as object data and gives it a custom layout, whose measure and allocate callbacks read it back
 * when GTK lays the box out. Both take the child's width from childWidth, so the height asked for
 * belongs to the width the child is given.
 */
#include "app/ShellStyle.h"

#include <algorithm>

// The shell's compiled resources (the build generates them).
extern "C" void halcyra_register_resource(void);

namespace halcyra::shellStyle {
namespace {

constexpr const char* kStyleSheet = R"css(
@define-color halcyra_orange #ff7800;
.halcyra-headline { font-weight: bold; font-size: 1.15em; }
.halcyra-callout { font-size: 0.95em; }
.halcyra-caption { font-size: 0.85em; }
.halcyra-monospace { font-family: monospace; }
.halcyra-warning-icon { color: @halcyra_orange; }
.halcyra-notice {
  background-color: alpha(@halcyra_orange, 0.12);
  border-radius: 8px;
  padding: 8px 12px;
}
/* The theme marks an open menu's title in its accent colour, which is chosen for the
   theme's own background; on the page's colour the title keeps the window's text
   colour, and the accent underline still marks it. */
window.halcyra-page-coloured menubar > item:selected { color: inherit; }
/* The theme's spinner, encoded as PNGs from its SVG when the shell was built: drawn from
   the SVG, this one icon would load an SVG renderer into the process. */
spinner { -gtk-icon-source: -gtk-icontheme("halcyra-process-working-symbolic"); }
)css";

constexpr const char* kMaximumWidthKey = "halcyra-maximum-width";

// The number is stored in the pointer value itself, so there is nothing to free; a widget without
// the key reads as 0.
int maximumWidthOf(GtkWidget* clamp) {
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(clamp), kMaximumWidthKey));
}

// The width the child gets out of `available`: never below its minimum, never above
// the clamp's maximum (unless the minimum is larger).
int childWidth(GtkWidget* clamp, GtkWidget* child, int available) {
    int minimum = 0;
    gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, nullptr, nullptr, nullptr);
    // With a minimum of 100 and a maximum of 520, 800 available gives 520, 300 gives 300 and 60
    // gives 100.
    return std::max(minimum, std::min(available, maximumWidthOf(clamp)));
}

// Has GTK settle the width first and then ask for the height at that width, as wrapped text grows
// taller when narrowed.
GtkSizeRequestMode requestMode(GtkWidget*) noexcept {
    return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void measure(GtkWidget* clamp, GtkOrientation orientation, int forSize, int* minimum, int* natural,
             int* minimumBaseline, int* naturalBaseline) noexcept {
    *minimum = 0;
    *natural = 0;
    *minimumBaseline = -1;
    *naturalBaseline = -1;
    GtkWidget* child = gtk_widget_get_first_child(clamp);
    // Without a child to lay out, the clamp asks for no space; a baseline of -1 means there is
    // none.
    if (child == nullptr || !gtk_widget_should_layout(child)) return;
    // The maximum caps only the natural width. Under 520, a child with minimum 100 and natural 900
    // reports 100 and 520; a minimum of 600 raises the natural width to 600, since natural may not
    // be below minimum.
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        int childMinimum = 0;
        int childNatural = 0;
        gtk_widget_measure(child, orientation, forSize, &childMinimum, &childNatural, nullptr,
                           nullptr);
        *minimum = childMinimum;
        *natural = std::max(childMinimum, std::min(childNatural, maximumWidthOf(clamp)));
        return;
    }
    // A negative size means no width has been decided, so the child's natural width stands in,
    // still subject to the clamp below.
    int width = forSize;
    if (width < 0) {
        int childNatural = 0;
        gtk_widget_measure(child, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &childNatural, nullptr,
                           nullptr);
        width = childNatural;
    }
    gtk_widget_measure(child, orientation, childWidth(clamp, child, width), minimum, natural,
                       minimumBaseline, naturalBaseline);
}

void allocate(GtkWidget* clamp, int width, int height, int baseline) noexcept {
    GtkWidget* child = gtk_widget_get_first_child(clamp);
    if (child == nullptr || !gtk_widget_should_layout(child)) return;
    const int given = childWidth(clamp, child, width);
    // Centres the child: a width of 800 with 520 given leaves 140 on each side.
    GtkAllocation allocation{(width - given) / 2, 0, given, height};
    gtk_widget_size_allocate(child, &allocation, baseline);
}

}  // namespace

void install() {
    static bool installed = false;
    if (installed) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return;
    // Set only once a display is there, so a call made too early does nothing and a later one can
    // still install.
    installed = true;
    halcyra_register_resource();
    gtk_icon_theme_add_resource_path(gtk_icon_theme_get_for_display(display),
                                     "/com/halcyra/Halcyra/icons");
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kStyleSheet, -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The display keeps its own reference to the provider.
    g_object_unref(provider);
}

GtkWidget* widthClamp(GtkWidget* child, int maximumWidth) {
    // A box is only the host: its own layout is replaced, and only append is used on it.
    GtkWidget* clamp = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // Without this value the maximum would read as 0 and the child would be held to its minimum
    // width.
    g_object_set_data(G_OBJECT(clamp), kMaximumWidthKey, GINT_TO_POINTER(maximumWidth));
    gtk_widget_set_layout_manager(clamp, gtk_custom_layout_new(requestMode, measure, allocate));
    gtk_box_append(GTK_BOX(clamp), child);
    return clamp;
}

GtkWidget* centredColumn(const char* name) {
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    // The caller receives a reference it owns and must release, unlike the result of widthClamp,
    // which is still floating.
    g_object_ref_sink(column);
    gtk_widget_set_name(column, name);
    gtk_widget_set_margin_top(column, 40);
    gtk_widget_set_margin_bottom(column, 40);
    gtk_widget_set_margin_start(column, 40);
    gtk_widget_set_margin_end(column, 40);
    gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(column, TRUE);
    gtk_widget_set_vexpand(column, TRUE);
    return column;
}

}  // namespace halcyra::shellStyle

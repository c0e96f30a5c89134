/*
 * Keeps a vertical box in step with three notice fields of the state. A change to one of them runs
 * rebuild, which throws away the banners and builds new ones from the current values. A click on a
 * close button only sets that banner's field to none, and the banner then disappears through the
 * same path.
 */
#include "app/ShellNoticesView.h"

#include "app/PortNoticeView.h"

namespace halcyra {

ShellNoticesView::ShellNoticesView(AppState& state) : state_(state) {
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    // Takes a real reference in place of the floating one, so the box survives removal from a
    // parent until the destructor's unref.
    g_object_ref_sink(root_);
    gtk_widget_set_name(root_, name);
    gtk_widget_set_margin_top(root_, 8);
    gtk_widget_set_margin_bottom(root_, 8);
    gtk_widget_set_margin_start(root_, 8);
    gtk_widget_set_margin_end(root_, 8);
    auto changed = [this](const std::optional<std::string>&) { rebuild(); };
    port_ = state_.portNotice.observe(changed);
    override_ = state_.overrideNotice.observe(changed);
    location_ = state_.locationNotice.observe(changed);
    // Shows notices that were set before this view began to observe.
    rebuild();
}

ShellNoticesView::~ShellNoticesView() {
    if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
        if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), root_);
    }
    g_object_unref(root_);
}

void ShellNoticesView::rebuild() {
    while (GtkWidget* child = gtk_widget_get_first_child(root_)) {
        gtk_box_remove(GTK_BOX(root_), child);
    }
    using Field = ObservableProperty<std::optional<std::string>>;
    bool any = false;
    for (Field* field : {&state_.portNotice, &state_.overrideNotice, &state_.locationNotice}) {
        const auto& notice = field->get();
        if (!notice) continue;
        any = true;
        // Runs from a click on the banner's own button, which the rebuild it causes
        // removes; GTK keeps the button alive until the click has been handled.
        gtk_box_append(GTK_BOX(root_),
                       PortNoticeView::create(*notice, [field] { field->set(std::nullopt); }));
    }
    gtk_widget_set_visible(root_, any);
}

}  // namespace halcyra

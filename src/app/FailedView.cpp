/*
 * Builds the GTK screen for a failed start: a warning icon, a headline, the reason, a slot for a
 * port notice and a row of buttons. The constructor assembles the widget tree once, then fills the
 * reason and the notice through the same setters that can replace them afterwards. Focus and the
 * window's default widget are set from the "map" handler, which holds a raw pointer to the view,
 * so the destructor disconnects it before giving up the tree.
 */
#include "app/FailedView.h"

#include "app/GtkCallbacks.h"
#include "app/PortNoticeView.h"
#include "app/ShellStyle.h"

namespace halcyra {

FailedView::FailedView(std::string reason, std::filesystem::path logsURL,
                       std::optional<std::string> portNotice, Actions actions) {
    root_ = shellStyle::centredColumn(name);

    GtkWidget* sign = gtk_image_new_from_icon_name("dialog-warning-symbolic");
    gtk_image_set_pixel_size(GTK_IMAGE(sign), 40);
    gtk_widget_add_css_class(sign, shellStyle::warningIcon);
    gtk_box_append(GTK_BOX(root_), sign);

    GtkWidget* title = gtk_label_new("Halcyra couldn't start");
    gtk_widget_add_css_class(title, shellStyle::headline);
    gtk_box_append(GTK_BOX(root_), title);

    reason_ = gtk_label_new(nullptr);
    gtk_widget_set_name(reason_, reasonName);
    gtk_widget_add_css_class(reason_, shellStyle::callout);
    gtk_widget_add_css_class(reason_, shellStyle::secondary);
    gtk_label_set_wrap(GTK_LABEL(reason_), TRUE);
    // Breaks between words where possible, but inside a word too long for the line, such as a long
    // path.
    gtk_label_set_wrap_mode(GTK_LABEL(reason_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(GTK_LABEL(reason_), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(root_), shellStyle::widthClamp(reason_, 480));

    noticeSlot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(noticeSlot_, noticeName);
    gtk_box_append(GTK_BOX(root_), noticeSlot_);

    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(buttons, GTK_ALIGN_CENTER);

    GtkWidget* showLog = gtk_button_new_with_label("Show Log");
    gtk_widget_set_name(showLog, showLogName);
    // A click leaves the focus where it was, on Retry, so Return still runs Retry
    // after Show Log or Export; Tab still reaches both buttons.
    gtk_widget_set_focus_on_click(showLog, FALSE);
    const std::string webLog = (logsURL / "web.log").string();
    connectClicked(showLog, [webLog, openUri = std::move(actions.openUri)] {
        gchar* uri = g_filename_to_uri(webLog.c_str(), nullptr, nullptr);
        // A relative path has no file URI, so the click then does nothing.
        if (uri == nullptr) return;
        const std::string address(uri);
        g_free(uri);
        if (openUri) openUri(address);
    });
    gtk_box_append(GTK_BOX(buttons), showLog);

    GtkWidget* exportButton = gtk_button_new_with_label("Export Diagnostics…");
    gtk_widget_set_name(exportButton, exportName);
    gtk_widget_set_focus_on_click(exportButton, FALSE);
    if (actions.onExportDiagnostics) {
        connectClicked(exportButton, std::move(actions.onExportDiagnostics));
    } else {
        // Without a callback the button stays visible but greyed out.
        gtk_widget_set_sensitive(exportButton, FALSE);
    }
    gtk_box_append(GTK_BOX(buttons), exportButton);

    retry_ = gtk_button_new_with_label("Retry");
    gtk_widget_set_name(retry_, retryName);
    gtk_widget_add_css_class(retry_, "suggested-action");
    if (actions.onRetry) connectClicked(retry_, std::move(actions.onRetry));
    gtk_box_append(GTK_BOX(buttons), retry_);
    gtk_box_append(GTK_BOX(root_), buttons);

    // The window is known only once the screen is mapped into it.
    g_signal_connect(root_, "map", G_CALLBACK(mapped), this);

    // Both setters write into widgets created above, so they run last.
    setReason(reason);
    setPortNotice(portNotice);
}

FailedView::~FailedView() {
    // Other holders of a reference can keep the widget alive, and a later map would then call
    // `mapped` with a dangling pointer.
    g_signal_handlers_disconnect_by_data(root_, this);
    if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
        // The box drops its reference here; the view's own keeps `root_` valid until the unref
        // below.
        if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), root_);
    }
    g_object_unref(root_);
}

void FailedView::mapped(GtkWidget* widget, gpointer data) noexcept {
    auto* self = static_cast<FailedView*>(data);
    GtkRoot* root = gtk_widget_get_root(widget);
    if (root == nullptr || !GTK_IS_WINDOW(root)) return;
    // As default widget, Retry is what Return activates when the focused widget does not handle
    // the key. This runs on every map, so showing the screen again refocuses Retry.
    gtk_window_set_default_widget(GTK_WINDOW(root), self->retry_);
    gtk_widget_grab_focus(self->retry_);
}

void FailedView::setReason(const std::string& reason) {
    // Set as plain text, so characters such as < or & in a reason appear literally.
    gtk_label_set_text(GTK_LABEL(reason_), reason.c_str());
}

void FailedView::setPortNotice(const std::optional<std::string>& notice) {
    PortNoticeView::fill(noticeSlot_, notice);
}

}  // namespace halcyra

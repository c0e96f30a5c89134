/*
 * Builds the banner as a horizontal box and can also keep one in a caller's slot box. The row from
 * create is still floating, so the container it is added to takes ownership. fill empties the
 * slot, appends a freshly built, width-clamped banner if there is a notice, and matches the slot's
 * visibility to that. Nothing is remembered between calls, so a changed notice means a new banner.
 */
#include "app/PortNoticeView.h"

#include "app/GtkCallbacks.h"
#include "app/ShellStyle.h"

namespace halcyra {

GtkWidget* PortNoticeView::create(const std::string& notice, std::function<void()> onDismiss) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_add_css_class(row, shellStyle::notice);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   notice.c_str(), -1);

    GtkWidget* sign = gtk_image_new_from_icon_name("dialog-warning-symbolic");
    gtk_widget_add_css_class(sign, shellStyle::warningIcon);
    gtk_widget_set_valign(sign, GTK_ALIGN_BASELINE);
    // Decoration only: the row's label already carries the notice, so assistive technology skips
    // the sign.
    gtk_accessible_update_state(GTK_ACCESSIBLE(sign), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    gtk_box_append(GTK_BOX(row), sign);

    GtkWidget* text = gtk_label_new(notice.c_str());
    gtk_widget_set_name(text, textName);
    gtk_widget_add_css_class(text, shellStyle::callout);
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    // Breaks inside a word when the word alone is wider than the line, so a long path does not
    // force the banner wider.
    gtk_label_set_wrap_mode(GTK_LABEL(text), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(text), 0.0F);
    gtk_label_set_selectable(GTK_LABEL(text), TRUE);
    gtk_widget_set_valign(text, GTK_ALIGN_BASELINE);
    // The text takes the width the banner is given (wrapping within it), which also
    // pushes the dismiss button to the trailing edge.
    gtk_widget_set_hexpand(text, TRUE);
    gtk_box_append(GTK_BOX(row), text);

    if (onDismiss) {
        GtkWidget* dismiss = gtk_button_new_from_icon_name("window-close-symbolic");
        gtk_widget_set_name(dismiss, dismissName);
        gtk_widget_add_css_class(dismiss, "flat");
        gtk_widget_set_valign(dismiss, GTK_ALIGN_START);
        gtk_widget_set_tooltip_text(dismiss, "Dismiss");
        gtk_accessible_update_property(GTK_ACCESSIBLE(dismiss), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       "Dismiss", -1);
        connectClicked(dismiss, std::move(onDismiss));
        gtk_box_append(GTK_BOX(row), dismiss);
    }
    return row;
}

void PortNoticeView::fill(GtkWidget* slot, const std::optional<std::string>& notice) {
    // Each pass reads the first child afresh after a removal, so the loop ends when the slot is
    // empty.
    while (GtkWidget* child = gtk_widget_get_first_child(slot)) {
        gtk_box_remove(GTK_BOX(slot), child);
    }
    if (notice) {
        gtk_box_append(GTK_BOX(slot), shellStyle::widthClamp(PortNoticeView::create(*notice), 520));
    }
    gtk_widget_set_visible(slot, notice.has_value());
}

}  // namespace halcyra

/*
 * Builds the boot screen's widget column once, then changes it only through two setters and a log
 * poll. The constructor fills the message and the notice through those same setters, and with an
 * interval it also opens the log and starts a GLib timer. Each tick goes through pollTick to poll,
 * which compares the line read with lastLine_ and touches the widgets only on a change.
 */
#include "app/BootView.h"

#include "app/PortNoticeView.h"
#include "app/ShellStyle.h"

namespace halcyra {

BootView::BootView(std::filesystem::path logsURL, std::optional<std::string> portNotice,
                   std::optional<std::string> message,
                   std::optional<std::chrono::milliseconds> pollInterval) {
    root_ = shellStyle::centredColumn(name);

    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_size_request(spinner, 32, 32);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_append(GTK_BOX(root_), spinner);

    message_ = gtk_label_new(nullptr);
    gtk_widget_set_name(message_, messageName);
    gtk_widget_add_css_class(message_, shellStyle::headline);
    gtk_label_set_wrap(GTK_LABEL(message_), TRUE);
    gtk_label_set_justify(GTK_LABEL(message_), GTK_JUSTIFY_CENTER);
    gtk_box_append(GTK_BOX(root_), message_);

    lastLineLabel_ = gtk_label_new(nullptr);
    gtk_widget_set_name(lastLineLabel_, lastLineName);
    gtk_widget_add_css_class(lastLineLabel_, shellStyle::monospace);
    gtk_widget_add_css_class(lastLineLabel_, shellStyle::caption);
    gtk_widget_add_css_class(lastLineLabel_, shellStyle::secondary);
    gtk_label_set_single_line_mode(GTK_LABEL(lastLineLabel_), TRUE);
    gtk_label_set_ellipsize(GTK_LABEL(lastLineLabel_), PANGO_ELLIPSIZE_START);
    lastLineClamp_ = shellStyle::widthClamp(lastLineLabel_, 480);
    // Must start hidden: lastLine_ starts empty, so a first poll that finds no line returns early
    // and never reaches the hiding code.
    gtk_widget_set_visible(lastLineClamp_, FALSE);
    gtk_box_append(GTK_BOX(root_), lastLineClamp_);

    noticeSlot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(noticeSlot_, noticeName);
    gtk_box_append(GTK_BOX(root_), noticeSlot_);

    setMessage(message);
    setPortNotice(portNotice);

    // Leaves webLog_ null and pollSource_ 0, so no tick can reach poll() and the destructor has no
    // timer to remove.
    if (!pollInterval) return;
    // Opening creates the folder and an empty web.log when they are missing.
    webLog_ = std::make_unique<LogFile>(logsURL / "web.log");
    poll();
    pollSource_ = g_timeout_add(static_cast<guint>(pollInterval->count()), pollTick, this);
}

BootView::~BootView() {
    // The timer holds a bare `this`, so it has to go before the members do. pollTick always
    // continues, which keeps this id valid until here.
    if (pollSource_ != 0) g_source_remove(pollSource_);
    if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
        if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), root_);
    }
    g_object_unref(root_);
}

void BootView::setMessage(const std::optional<std::string>& message) {
    gtk_label_set_text(GTK_LABEL(message_), message ? message->c_str() : "Starting Halcyra…");
}

void BootView::setPortNotice(const std::optional<std::string>& notice) {
    PortNoticeView::fill(noticeSlot_, notice);
}

gboolean BootView::pollTick(gpointer data) noexcept {
    static_cast<BootView*>(data)->poll();
    return G_SOURCE_CONTINUE;
}

void BootView::poll() {
    // LogFile::lastLine never throws; an unreadable log reads as none.
    auto line = webLog_->lastLine();
    // Two empty optionals compare equal too, so a log that stays empty costs no widget update.
    if (line == lastLine_) return;
    lastLine_ = std::move(line);
    gtk_label_set_text(GTK_LABEL(lastLineLabel_), lastLine_ ? lastLine_->c_str() : "");
    gtk_widget_set_visible(lastLineClamp_, lastLine_.has_value());
}

}  // namespace halcyra

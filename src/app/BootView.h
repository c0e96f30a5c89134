#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/supervision/LogFile.h"

namespace halcyra {

// The boot screen: a spinner, the boot message (or "Starting Halcyra…"), the web
// server's last log line (monospaced, one line, cut at its start so that its end stays
// visible, at most 480 pixels wide) and the port notice without a dismiss button (at
// most 520 wide). While it exists it reads web.log's last line at once and then every
// `pollInterval`; destroying it ends the polling. Without a poll interval it reads
// nothing (and shows no last line).
//
// Thread affinity: the main thread. Failure: none; a missing or empty web.log shows
// no last line.
class BootView {
public:
    // Widget names, for tests.
    static constexpr const char* name = "boot-view";
    static constexpr const char* messageName = "boot-message";
    static constexpr const char* lastLineName = "boot-last-line";
    static constexpr const char* noticeName = "boot-port-notice";

    BootView(std::filesystem::path logsURL, std::optional<std::string> portNotice,
             std::optional<std::string> message,
             std::optional<std::chrono::milliseconds> pollInterval);
    ~BootView();
    BootView(const BootView&) = delete;
    BootView& operator=(const BootView&) = delete;

    // The view's root widget (owned by this object until it is given a parent).
    GtkWidget* widget() const { return root_; }
    void setMessage(const std::optional<std::string>& message);
    void setPortNotice(const std::optional<std::string>& notice);
    const std::optional<std::string>& lastLine() const { return lastLine_; }

private:
    static gboolean pollTick(gpointer data) noexcept;
    void poll();

    GtkWidget* root_;
    GtkWidget* message_;
    GtkWidget* lastLineLabel_;
    GtkWidget* lastLineClamp_;
    GtkWidget* noticeSlot_;
    std::unique_ptr<LogFile> webLog_;
    std::optional<std::string> lastLine_;
    guint pollSource_ = 0;
};

}  // namespace halcyra

#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace halcyra {

// The failure screen: the warning sign in orange, "Halcyra couldn't start", the
// failure sentence unchanged (at most 480 pixels wide, centred), the port notice
// without a dismiss button (at most 520 wide), and the buttons "Show Log", "Export
// Diagnostics…" and "Retry". Retry is the window's default widget and has the focus
// when the screen appears, so Return runs it.
//
// Thread affinity: the main thread.
class FailedView {
public:
    static constexpr const char* name = "failed-view";
    static constexpr const char* reasonName = "failed-reason";
    static constexpr const char* noticeName = "failed-port-notice";
    static constexpr const char* showLogName = "failed-show-log";
    static constexpr const char* exportName = "failed-export-diagnostics";
    static constexpr const char* retryName = "failed-retry";

    struct Actions {
        std::function<void()> onRetry;
        // Empty: the export button is shown but insensitive (no diagnostics export yet).
        std::function<void()> onExportDiagnostics;
        // Opens a file address with the application the desktop associates with it.
        std::function<void(const std::string& uri)> openUri;
    };

    FailedView(std::string reason, std::filesystem::path logsURL,
               std::optional<std::string> portNotice, Actions actions);
    ~FailedView();
    FailedView(const FailedView&) = delete;
    FailedView& operator=(const FailedView&) = delete;

    GtkWidget* widget() const { return root_; }
    void setReason(const std::string& reason);
    void setPortNotice(const std::optional<std::string>& notice);

private:
    static void mapped(GtkWidget* widget, gpointer data) noexcept;

    GtkWidget* root_;
    GtkWidget* reason_;
    GtkWidget* noticeSlot_;
    GtkWidget* retry_;
};

}  // namespace halcyra

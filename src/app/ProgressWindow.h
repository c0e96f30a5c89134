#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string_view>

namespace halcyra {

// The small window shown while long work runs: a spinner (or, once the share done is
// known, a progress bar) and the text. It has a title bar titled "Halcyra" without a
// close button and cannot be closed by the person; only the work closes it. With a
// parent it is a sheet (modal, transient, destroyed with it); without one it is
// centred on its monitor (dialogPlacement).
//
// Thread affinity: the main thread.
class ProgressWindow {
public:
    // `name` is the window's widget name, by which tests find it.
    ProgressWindow(std::string_view text, GtkWindow* parent, std::string_view name);
    ~ProgressWindow() { close(); }
    ProgressWindow(const ProgressWindow&) = delete;
    ProgressWindow& operator=(const ProgressWindow&) = delete;

    // The share done, from 0 to 1; none: not known (the spinner).
    void setFraction(std::optional<double> fraction);
    // Only the first close does anything; a window already gone with its parent is
    // left alone.
    void close();

private:
    static gboolean refuseClose(GtkWindow*, gpointer) noexcept { return TRUE; }

    GtkWindow* window_ = nullptr;
    GtkWidget* spinner_ = nullptr;
    GtkWidget* bar_ = nullptr;
    bool closed_ = false;
};

}  // namespace halcyra

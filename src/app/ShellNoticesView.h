#pragma once

#include <gtk/gtk.h>

#include "core/supervision/AppState.h"

namespace halcyra {

// The notice stack over the page: one banner with a dismiss button for each present
// notice, in the order port, override, location; dismissing a banner sets its own
// field of the state to none. With no notice the stack is hidden and takes no space.
//
// Thread affinity: the main thread; it observes `state`, which must outlive it.
class ShellNoticesView {
public:
    static constexpr const char* name = "shell-notices";

    explicit ShellNoticesView(AppState& state);
    ~ShellNoticesView();
    ShellNoticesView(const ShellNoticesView&) = delete;
    ShellNoticesView& operator=(const ShellNoticesView&) = delete;

    GtkWidget* widget() const { return root_; }

private:
    void rebuild();

    AppState& state_;
    GtkWidget* root_;
    Subscription port_;
    Subscription override_;
    Subscription location_;
};

}  // namespace halcyra

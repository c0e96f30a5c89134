#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace halcyra {

// A notice banner: the warning sign in orange, the notice (wrapping, selectable for
// copying) and, when a dismiss action is given, a borderless close button titled
// "Dismiss" for assistive technology. Orange background at 0.12 opacity, rounded.
// Assistive technology reads the banner as one element labelled with the notice.
//
// Thread affinity: the main thread.
struct PortNoticeView {
    // Widget names, for tests and style.
    static constexpr const char* textName = "notice-text";
    static constexpr const char* dismissName = "notice-dismiss";

    // A new floating widget; `onDismiss` empty: no close button.
    static GtkWidget* create(const std::string& notice, std::function<void()> onDismiss = {});
    // Shows `notice` (no close button, at most 520 wide) as the only child of the box
    // `slot`, or hides the slot when there is none.
    static void fill(GtkWidget* slot, const std::optional<std::string>& notice);
};

}  // namespace halcyra

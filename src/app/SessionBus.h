#pragma once

#include <optional>
#include <string>

namespace halcyra {

// Whether the user's D-Bus session bus can be reached, decided without starting one:
// only an address in DBUS_SESSION_BUS_ADDRESS or the bus socket in XDG_RUNTIME_DIR is
// tried (GLib's autolaunch would leave a bus daemon behind). Without a bus the shell
// runs as a non-unique instance.
//
// Thread affinity: the main thread, before the application registers (it may
// connect GLib's session-bus singleton, which the application then reuses).
// Failure: a bus that cannot be reached reads as absent; nothing is thrown.
struct SessionBus {
    // The address GLib would use without autolaunching; none when there is none.
    static std::optional<std::string> address();
    // True when the session bus answers.
    static bool reachable();
    // True when the desktop's session manager (org.gnome.SessionManager) is on the bus,
    // so that registering with it brings the session's end to the application.
    static bool hasSessionManager();
};

}  // namespace halcyra

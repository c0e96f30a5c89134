#include "app/SessionBus.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace halcyra {
namespace {

// The session bus connection when one can be made without autolaunching; a new
// reference, or null.
GDBusConnection* connectedBus() {
    if (!SessionBus::address()) return nullptr;
    // The address is there, so GLib connects to it rather than autolaunching a bus.
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

}  // namespace

std::optional<std::string> SessionBus::address() {
    const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (given != nullptr && *given != '\0') return std::string(given);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return std::nullopt;
    const std::string socketPath = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return "unix:path=" + socketPath;
}

bool SessionBus::reachable() {
    GDBusConnection* bus = connectedBus();
    if (bus == nullptr) return false;
    g_object_unref(bus);
    return true;
}

bool SessionBus::hasSessionManager() {
    GDBusConnection* bus = connectedBus();
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace halcyra

#include "app/Workspace.h"

#include <gio/gio.h>

#include <memory>

#include "app/GtkCallbacks.h"
#include "app/SessionBus.h"

namespace halcyra::workspace {
namespace {

void launched(GObject*, GAsyncResult* result, gpointer) noexcept {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
        g_message("the desktop could not open an address: %s", error->message);
        g_error_free(error);
    }
}

struct PendingOpen {
    std::function<void(bool)> done;
};

void launchedWithAnswer(GObject*, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
    if (!opened) {
        g_message("the desktop could not open an address: %s", error->message);
        g_error_free(error);
    }
    guarded("answering whether an address was opened", [&] { pending->done(opened); });
}

struct PendingReveal {
    std::filesystem::path file;
};

void revealAnswered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return;
    }
    g_error_free(error);
    open(fileUri(pending->file.parent_path()));
}

}  // namespace

std::string fileUri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri != nullptr ? uri : "";
    g_free(uri);
    return text;
}

void open(const std::string& uri) {
    if (uri.empty()) return;
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launched, nullptr);
}

void tryOpen(const std::string& uri, std::function<void(bool opened)> done) {
    if (uri.empty()) {
        done(false);
        return;
    }
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launchedWithAnswer,
                                            new PendingOpen{std::move(done)});
}

void reveal(const std::filesystem::path& file) {
    // Only an existing bus is used: starting one for this would outlive the shell.
    GDBusConnection* bus =
        SessionBus::reachable() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
    if (bus == nullptr) {
        open(fileUri(file.parent_path()));
        return;
    }
    const char* uris[] = {nullptr, nullptr};
    const std::string uri = fileUri(file);
    uris[0] = uri.c_str();
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, revealAnswered, new PendingReveal{file});
    g_object_unref(bus);
}

}  // namespace halcyra::workspace

/*
 * Hands addresses and files to the desktop and, where asked, tells the person when nothing took
 * them. Opening goes through GIO's asynchronous launcher; showing a file is a D-Bus call to the
 * file manager that falls back to opening the parent folder. A caller's callback travels in a heap
 * object that the completion function takes over and frees. The variants that tell the person wrap
 * their alert in such a callback and hold the window weakly, since it may close before the answer
 * comes.
 */
#include "app/Workspace.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "app/Alerts.h"
#include "app/GtkCallbacks.h"
#include "app/SessionBus.h"

namespace halcyra::workspace {
namespace {

// Completion for open(), which has no caller waiting, so a failure goes only to the log. The error
// belongs to this function and must be freed here.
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
    // Takes back what tryOpen() allocated, so it is freed however this function ends.
    std::unique_ptr<PendingOpen> pending(static_cast<PendingOpen*>(data));
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
    if (!opened) {
        g_message("the desktop could not open an address: %s", error->message);
        g_error_free(error);
    }
    // This function is noexcept, so an exception escaping from it would end the program; the
    // caller's code therefore runs inside guarded().
    guarded("answering whether an address was opened", [&] { pending->done(opened); });
}

struct PendingReveal {
    std::filesystem::path file;
    std::function<void(bool)> done;
};

void revealAnswered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingReveal> pending(static_cast<PendingReveal*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Any reply counts as shown; its contents are not read.
    if (reply != nullptr) {
        g_variant_unref(reply);
        guarded("answering whether a file was shown", [&] { pending->done(true); });
        return;
    }
    g_error_free(error);
    // An error, such as no file manager on the bus or no reply within 5000 ms, leads to the folder
    // instead. The callback moves along, so tryOpen() gives the one answer.
    tryOpen(fileUri(pending->file.parent_path()), std::move(pending->done));
}

// The window the person is working in: where an alert without a window of its own
// belongs.
GtkWindow* activeWindow() {
    GListModel* toplevels = gtk_window_get_toplevels();
    GtkWindow* found = nullptr;
    for (guint i = 0; found == nullptr && i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
        if (gtk_window_is_active(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
            found = window;
        }
        // The list returns a new reference for each item, dropped here. The result is therefore
        // borrowed, for use at once while GTK holds the open window.
        g_object_unref(window);
    }
    return found;
}

void tell(std::string message, std::string informative, GtkWindow* window) {
    Alerts::present(Alerts::alert(std::move(message), std::move(informative), {}),
                    window != nullptr ? window : activeWindow(), [](int) {});
}

std::optional<std::filesystem::path> localPath(const std::string& uri) {
    // This yields null for anything but a valid file: address, such as a web page or a "mailto:"
    // link, and so chooses the wording in tellCouldNotOpen().
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) return std::nullopt;
    std::filesystem::path result(path);
    g_free(path);
    return result;
}

// The desktop's answer for `openOrTell` and `revealOrTell`: when nothing opened the
// thing, `tell` runs with `window`, or with none if the window closed before the
// desktop answered.
std::function<void(bool)> tellWhenNothingDid(GtkWindow* window,
                                             std::function<void(GtkWindow*)> tell) {
    // A GWeakRef must stay at one address once initialised, while a std::function may be copied
    // and moved, so the copies share one on the heap.
    auto parent = std::make_shared<GWeakRef>();
    g_weak_ref_init(parent.get(), window);
    return [parent, tell = std::move(tell)](bool done) {
        // A non-null result is a strong reference, which keeps the window alive through tell() and
        // is released afterwards.
        auto* still = static_cast<GtkWindow*>(g_weak_ref_get(parent.get()));
        // The weak reference is given up with the first answer, so the returned function must run
        // only once.
        g_weak_ref_clear(parent.get());
        if (!done) tell(still);
        if (still != nullptr) g_object_unref(still);
    };
}

}  // namespace

std::string fileUri(const std::filesystem::path& path) {
    // The conversion fails for a relative path, for one. The result is then empty, which open()
    // ignores and tryOpen() answers with false.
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
        // Here the answer comes before tryOpen() returns, so callers must be ready for it during
        // the call.
        done(false);
        return;
    }
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launchedWithAnswer,
                                            new PendingOpen{std::move(done)});
}

void tryReveal(const std::filesystem::path& file, std::function<void(bool shown)> done) {
    // Only an existing bus is used: starting one for this would outlive the shell.
    GDBusConnection* bus =
        SessionBus::reachable() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
    if (bus == nullptr) {
        tryOpen(fileUri(file.parent_path()), std::move(done));
        return;
    }
    // The "^as" format reads strings up to a null pointer, hence the second entry. It copies them,
    // so uri need not outlive this function.
    const char* uris[] = {nullptr, nullptr};
    const std::string uri = fileUri(file);
    uris[0] = uri.c_str();
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems",
                           g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, revealAnswered, new PendingReveal{file, std::move(done)});
    // Releases only this function's reference; the pending call holds its own on the connection.
    g_object_unref(bus);
}

void tellCouldNotOpen(const std::string& uri, GtkWindow* window) {
    std::string message;
    std::string informative;
    if (const auto path = localPath(uri)) {
        std::error_code error;
        // With an error code this does not throw; a path that is missing or cannot be examined
        // gives false and is called a file.
        const bool folder = std::filesystem::is_directory(*path, error);
        message = folder ? "Halcyra could not open the folder" : "Halcyra could not open the file";
        informative = "No application on this computer opened " + path->string() +
                      ". You can open it yourself from your file manager.";
    } else {
        message = "Halcyra could not open the address";
        informative = "No application on this computer opened " + uri +
                      ". You can open it yourself in a web browser.";
    }
    tell(std::move(message), std::move(informative), window);
}

void tellCouldNotReveal(const std::filesystem::path& file, GtkWindow* window) {
    tell("Halcyra could not show the file",
         "No application on this computer showed " + file.string() +
             ". You can find it yourself in your file manager.",
         window);
}

void openOrTell(const std::string& uri, GtkWindow* window) {
    // The address is copied into the callback, because the caller's string may be gone when the
    // desktop answers.
    tryOpen(uri, tellWhenNothingDid(window,
                                    [uri](GtkWindow* parent) { tellCouldNotOpen(uri, parent); }));
}

void revealOrTell(const std::filesystem::path& file, GtkWindow* window) {
    tryReveal(file, tellWhenNothingDid(
                        window, [file](GtkWindow* parent) { tellCouldNotReveal(file, parent); }));
}

}  // namespace halcyra::workspace

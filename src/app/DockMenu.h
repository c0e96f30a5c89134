#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/ThreadAffinity.h"

namespace halcyra {

// One entry of the dock menu: a separator, or an item that runs `run` when chosen.
// An item has no key shortcut. A disabled item (or one without `run`) is shown
// greyed out and choosing it does nothing.
struct DockMenuItem {
    enum class Kind { item, separator };

    Kind kind = Kind::item;
    std::string title;  // UTF-8; shown verbatim (no mnemonics)
    bool enabled = false;
    std::function<void()> run;

    static DockMenuItem item(std::string title, bool enabled, std::function<void()> run);
    static DockMenuItem separator();
};

// The Linux dock menu: a tray icon (org.kde.StatusNotifierItem at /StatusNotifierItem)
// whose menu is a com.canonical.dbusmenu object at /MenuBar, both on the given bus
// connection. The menu's entries come from `builder`, called again each time a
// tray host is about to show the menu or reads its layout, so that what is shown is
// always current. An item keeps its id across builds while its title stays, so a
// click on a menu shown a moment ago reaches the item it showed; a click on an item
// that is gone does nothing.
//
// The item registers with org.kde.StatusNotifierWatcher whenever a watcher owns
// that name (now or later, and again after a watcher restarts); without a watcher
// the objects stay exported and nothing fails.
//
// Thread affinity: the main thread (the GLib default main context, which must be
// the thread-default context when it is constructed); the builder and each item's
// `run` are called there, `run` never from inside a D-Bus call.
// Ownership: holds a reference to the connection; unexports everything on
// destruction. Failure: a missing connection or a failed export or registration is
// logged with g_warning; exceptions from the builder or an action are logged and
// never reach GLib.
class DockMenu {
public:
    using Builder = std::function<std::vector<DockMenuItem>()>;

    struct Options {
        std::string id = "halcyra";
        std::string title = "Halcyra";
        // A themed icon name, looked up by the tray host.
        std::string iconName = "applications-development";
        // Called when the tray icon itself is activated (a primary click on hosts
        // that do not open the menu for it); none: nothing happens.
        std::function<void()> activate;
    };

    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

    // Exports both objects on `connection` (may be null: then nothing is exported) and
    // builds the menu once.
    DockMenu(GDBusConnection* connection, Builder builder);
    DockMenu(GDBusConnection* connection, Builder builder, Options options);
    ~DockMenu();
    DockMenu(const DockMenu&) = delete;
    DockMenu& operator=(const DockMenu&) = delete;

    // True when both objects are exported.
    bool exported() const;

    // Rebuilds the menu now (for when its content changed while it may be shown) and
    // tells hosts when the layout differs. True when it did.
    bool refresh();

private:
    struct Entry {
        std::int32_t id = 0;
        DockMenuItem item;
    };
    struct Alive {};

    using MethodHandler = void (DockMenu::*)(const std::string&, GVariant*, GDBusMethodInvocation*);
    using PropertyReader = GVariant* (DockMenu::*)(const std::string&) const;
    // GDBus trampolines for one object's methods and properties: nothing thrown
    // reaches GDBus; a failed call is answered with an error.
    template <MethodHandler handler>
    static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, GDBusMethodInvocation*, gpointer) noexcept;
    template <PropertyReader reader>
    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GError**, gpointer) noexcept;
    static void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer) noexcept;
    static void onRegistered(GObject*, GAsyncResult*, gpointer) noexcept;

    void itemMethod(const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
    GVariant* itemProperty(const std::string& name) const;
    void menuMethod(const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation);
    GVariant* menuProperty(const std::string& name) const;

    bool rebuild();
    const Entry* find(std::int32_t id) const;
    GVariant* layout(std::int32_t parentId, std::int32_t depth,
                     const std::vector<std::string>& names) const;
    GVariant* properties(std::int32_t id, const std::vector<std::string>& names) const;
    // Runs the item's action later on the main context when it is enabled; false when
    // `id` is not an item of the menu.
    bool click(std::int32_t id, const std::string& eventId);
    void registerWithWatcher();

    ThreadAffinity affinity_;
    GDBusConnection* connection_ = nullptr;
    Builder builder_;
    Options options_;
    std::vector<Entry> entries_;
    std::int32_t nextId_ = 1;
    std::uint32_t revision_ = 0;
    guint itemRegistration_ = 0;
    guint menuRegistration_ = 0;
    guint watcherWatch_ = 0;
    GCancellable* cancellable_ = nullptr;
    // Actions queued for the main context hold a weak reference, so that none runs
    // once the menu is gone.
    std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace halcyra

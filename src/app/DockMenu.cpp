/*
 * Shows a tray icon with a menu by exporting two objects on the session bus, one describing the
 * icon and one describing the menu, and by announcing the icon to the desktop's watcher. The
 * menu's content comes from a builder function; rebuild turns its result into entries with stable
 * ids and raises the revision when something visible changed. Hosts read these entries through
 * layout and properties and report clicks by id, and the chosen action runs later from the main
 * loop. Everything happens on the owner thread, which the bus callbacks assert.
 */
#include "app/DockMenu.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace halcyra {
namespace {

// These names are fixed by the protocols; hosts and the watcher find the objects by them, and they
// have to match the description below.
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// KDE's and Canonical's descriptions of the two interfaces; hosts read properties
// they do not use as well, so the item answers every one of them.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// The protocol's id for the menu itself. rebuild also uses 0 for "no id yet", so nextId_ has to
// stay above it.
constexpr std::int32_t kRootId = 0;

// The result belongs to the parsed node, so callers do not release it. The name has to be one of
// the two interfaces described above.
GDBusInterfaceInfo* interfaceInfo(const char* name) {
    // Parsed once and kept for the process: registrations borrow it.
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return g_dbus_node_info_lookup_interface(node, name);
}

// May be called only inside a catch block: the bare throw raises the current exception again to
// learn its type, and without one it would end the program.
void logFailure(const char* what) noexcept {
    try {
        throw;
    } catch (const std::exception& error) {
        g_warning("Dock menu: %s failed: %s", what, error.what());
    } catch (...) {
        g_warning("Dock menu: %s failed", what);
    }
}

// dbusmenu hosts read a single underscore as a mnemonic marker and hide it, which
// would mangle project names such as "my_app".
std::string menuLabel(const std::string& title) {
    // Doubling makes the host show a plain underscore: "my_app" is sent as "my__app" and read as
    // "my_app" again.
    std::string label;
    label.reserve(title.size());
    for (const char c : title) {
        label += c;
        if (c == '_') label += '_';
    }
    return label;
}

// GVariant strings must be valid UTF-8; a title from a file name may not be.
std::string validUtf8(std::string text) {
    // With the length given, a zero byte inside the text counts as invalid as well. Bytes that are
    // not UTF-8 become the replacement character, so the title stays readable in its other parts.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(fixed);
    g_free(fixed);
    return result;
}

// In this protocol an empty list of names asks for every property.
bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> stringList(GVariant* strings) {
    std::vector<std::string> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, strings);
    // "&s" lends a pointer into the variant; emplace_back copies the text, so the list may outlive
    // the variant.
    const gchar* name = nullptr;
    while (g_variant_iter_next(&iter, "&s", &name)) list.emplace_back(name);
    return list;
}

std::vector<std::int32_t> idList(GVariant* ids) {
    std::vector<std::int32_t> list;
    GVariantIter iter;
    g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&iter, "i", &id)) list.push_back(id);
    return list;
}

// Copies the ids into a new floating variant, which the reply built around it takes over. An empty
// list gives an empty array of the right type.
GVariant* idArray(const std::vector<std::int32_t>& ids) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(),
                                     sizeof(std::int32_t));
}

// This answers the call, and a call may be answered only once, so the handler has to return right
// after it.
void returnUnknownId(GDBusMethodInvocation* invocation, std::int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item has id %d", static_cast<int>(id));
}

// What one idle callback needs: the action, and a weak pointer by which it learns whether the menu
// that queued it still exists.
struct QueuedAction {
    std::weak_ptr<void> alive;
    std::function<void()> action;
};

// A D-Bus handler answers first and the action runs afterwards on the main context:
// an action that opens a dialog or iterates the loop must not hold the host's call.
void runLater(std::weak_ptr<void> alive, std::function<void()> action) {
    // The default priority is higher than the usual one of idle callbacks, so a chosen action does
    // not wait behind redrawing.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) noexcept -> gboolean {
            auto* queued = static_cast<QueuedAction*>(data);
            // If the menu was destroyed between the click and this moment, the action is dropped,
            // since it may refer to things that went with it.
            if (queued->alive.lock()) {
                try {
                    queued->action();
                } catch (...) {
                    logFailure("a menu action");
                }
            }
            // Runs once. Removing the source calls the function below, which frees the queued
            // action, and that also happens if the source is removed without having run.
            return G_SOURCE_REMOVE;
        },
        new QueuedAction{std::move(alive), std::move(action)},
        [](gpointer data) noexcept { delete static_cast<QueuedAction*>(data); });
}

}  // namespace

DockMenuItem DockMenuItem::item(std::string title, bool enabled, std::function<void()> run) {
    return DockMenuItem{Kind::item, std::move(title), enabled, std::move(run)};
}

DockMenuItem DockMenuItem::separator() {
    // Disabled, with no title and no action, so all separators compare equal when rebuild matches
    // old entries with new ones.
    return DockMenuItem{Kind::separator, {}, false, {}};
}

DockMenu::DockMenu(GDBusConnection* connection, Builder builder)
    : DockMenu(connection, std::move(builder), Options{}) {}

// Each part is set up only if the one it rests on worked: no connection means no export, and no
// exported item means no watcher. The menu object still exists in all those cases, and exported
// tells whether it can be seen.
DockMenu::DockMenu(GDBusConnection* connection, Builder builder, Options options)
    : builder_(std::move(builder)), options_(std::move(options)) {
    // Builds before anything is exported, so the first host to ask finds entries. As the menu has
    // no registration yet, no change is announced.
    rebuild();
    if (connection == nullptr) {
        g_warning("Dock menu: no session bus; the tray icon is not shown");
        return;
    }
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    cancellable_ = g_cancellable_new();

    // The tables hold only functions; the menu they serve is passed as user data, so one static
    // table does for every instance. There is no setter, as all properties are declared read-only.
    static const GDBusInterfaceVTable itemTable = [] {
        GDBusInterfaceVTable table{};
        table.method_call = onMethod<&DockMenu::itemMethod>;
        table.get_property = onProperty<&DockMenu::itemProperty>;
        return table;
    }();
    static const GDBusInterfaceVTable menuTable = [] {
        GDBusInterfaceVTable table{};
        table.method_call = onMethod<&DockMenu::menuMethod>;
        table.get_property = onProperty<&DockMenu::menuProperty>;
        return table;
    }();

    GError* error = nullptr;
    // A return value of 0 means failure and doubles as "not registered" in the checks here and in
    // the destructor.
    itemRegistration_ = g_dbus_connection_register_object(
        connection_, kItemPath, interfaceInfo(kItemInterface), &itemTable, this, nullptr, &error);
    if (itemRegistration_ == 0) {
        g_warning("Dock menu: cannot export %s: %s", kItemPath, error->message);
        // Clearing resets the pointer to null, which the second registration needs before it can
        // report an error of its own. One failure does not prevent the other attempt.
        g_clear_error(&error);
    }
    menuRegistration_ = g_dbus_connection_register_object(
        connection_, kMenuPath, interfaceInfo(kMenuInterface), &menuTable, this, nullptr, &error);
    if (menuRegistration_ == 0) {
        g_warning("Dock menu: cannot export %s: %s", kMenuPath, error->message);
        g_clear_error(&error);
    }
    // A watcher registers items by their bus name, which a connection made outside a
    // message bus does not have.
    if (itemRegistration_ != 0 && g_dbus_connection_get_unique_name(connection_) != nullptr) {
        // The callback comes at once if a watcher is already running, and again for each later
        // one, so the order in which desktop and application start does not matter.
        watcherWatch_ =
            g_bus_watch_name_on_connection(connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           onWatcherAppeared, nullptr, this, nullptr);
    }
}

// Takes things down in reverse: the pending registration is cancelled, then the watch ends, then
// the objects are withdrawn, and the connection is released last because the steps before it need
// it.
DockMenu::~DockMenu() {
    affinity_.assertOwnerThread();
    if (cancellable_ != nullptr) {
        // The cancelled call still completes later from the main loop. onRegistered gets no
        // pointer to the menu, so it has nothing of it to touch.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
    }
    if (watcherWatch_ != 0) g_bus_unwatch_name(watcherWatch_);
    if (connection_ != nullptr) {
        // Withdrawing the objects stops further host calls from reaching this instance through its
        // user data.
        if (itemRegistration_ != 0)
            g_dbus_connection_unregister_object(connection_, itemRegistration_);
        if (menuRegistration_ != 0)
            g_dbus_connection_unregister_object(connection_, menuRegistration_);
        g_object_unref(connection_);
    }
}

bool DockMenu::exported() const {
    // Both are needed: the item alone would be an icon without a menu, the menu alone would have
    // no icon to open it.
    return itemRegistration_ != 0 && menuRegistration_ != 0;
}

bool DockMenu::refresh() {
    affinity_.assertOwnerThread();
    // True when a host would see a difference; changed actions alone do not count.
    return rebuild();
}

// Calls the builder, tidies its items, gives them ids and compares them with the entries shown so
// far. It runs at construction, on refresh, and when a host asks for the root or is about to show
// it. Pointers obtained from find before this call are stale after it.
bool DockMenu::rebuild() {
    std::vector<DockMenuItem> built;
    try {
        // Without a builder the menu is empty.
        if (builder_) built = builder_();
    } catch (...) {
        // The menu shown last is still right in most of its entries; better than none.
        logFailure("building the menu");
        // entries_, the ids and the revision stay as they were, so a host's next click still finds
        // its item.
        return false;
    }

    std::vector<Entry> next;
    next.reserve(built.size());
    // Each earlier entry hands its id on once. Two items titled "Open" with the ids 3 and 4 keep 3
    // and 4 in their order, and a third one gets a new id.
    std::vector<bool> taken(entries_.size(), false);
    for (DockMenuItem& item : built) {
        // Whatever else a separator was given is dropped, so that it matches any earlier
        // separator.
        if (item.kind == DockMenuItem::Kind::separator) {
            item = DockMenuItem::separator();
        } else {
            // Repaired before the matching below, because the earlier titles were stored in
            // repaired form.
            item.title = validUtf8(std::move(item.title));
            // An item that cannot act is shown as disabled; a disabled one keeps no
            // action, so nothing can run it.
            if (!item.run) item.enabled = false;
            // This leaves enabled and a present action meaning the same thing for the entries kept
            // here.
            if (!item.enabled) item.run = nullptr;
        }
        // Keeping the id of the earlier entry with the same title lets a click on a
        // menu read before this build reach the same item.
        std::int32_t id = 0;
        // A plain search in the old order, by kind and title and not by position. From A=1, B=2 a
        // new list B, C, A becomes B=2, C=3, A=1 if 3 is the next free id, so a moved item keeps
        // its id.
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const DockMenuItem& earlier = entries_[i].item;
            if (!taken[i] && earlier.kind == item.kind && earlier.title == item.title) {
                taken[i] = true;
                id = entries_[i].id;
                break;
            }
        }
        // Numbers are handed out upwards and not reused, so the id of a vanished item cannot come
        // to mean another one.
        if (id == 0) id = nextId_++;
        next.push_back(Entry{id, std::move(item)});
    }

    // Also false when the lengths differ. Actions are left out: functions cannot be compared, and
    // a host never sees them. A change of order counts, as ids are compared place by place.
    const bool changed = !std::equal(next.begin(), next.end(), entries_.begin(), entries_.end(),
                                     [](const Entry& a, const Entry& b) {
                                         return a.id == b.id && a.item.kind == b.item.kind &&
                                                a.item.title == b.item.title &&
                                                a.item.enabled == b.item.enabled;
                                     });
    // Taken over even when nothing visible changed, so that clicks run the actions of the newest
    // build.
    entries_ = std::move(next);
    if (!changed) return false;

    // Only a visible change raises the number that hosts use to tell whether the layout they hold
    // is out of date.
    ++revision_;
    // A nonzero registration implies a connection, so the second test has one to look at. On a
    // closed connection the entries still change, only unannounced.
    if (menuRegistration_ != 0 && !g_dbus_connection_is_closed(connection_)) {
        GError* error = nullptr;
        // No destination means every listener gets it, and the root as parent says that the whole
        // menu has to be read again.
        if (!g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, kMenuInterface,
                                           "LayoutUpdated",
                                           g_variant_new("(ui)", revision_, kRootId), &error)) {
            g_warning("Dock menu: cannot announce the new layout: %s", error->message);
            g_clear_error(&error);
        }
    }
    return true;
}

// Gives null for the root as well, which is no entry; callers that accept the root test for it
// separately. The pointer holds only until the next rebuild.
const DockMenu::Entry* DockMenu::find(std::int32_t id) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

// Collects the properties of the root or one entry, limited to the names asked for. An unknown id
// gives an empty dictionary, so callers that must tell the two apart check the id beforehand.
GVariant* DockMenu::properties(std::int32_t id, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    const auto add = [&](const char* name, GVariant* value) {
        if (wanted(names, name)) {
            g_variant_builder_add(&props, "{sv}", name, value);
        } else {
            // The value arrives floating. The builder takes it over when it is wanted; otherwise
            // it has to be claimed and released here, or it would leak.
            g_variant_unref(g_variant_ref_sink(value));
        }
    };
    if (id == kRootId) {
        // Tells the host that the root has children to show as a menu.
        add("children-display", g_variant_new_string("submenu"));
    } else if (const Entry* entry = find(id)) {
        if (entry->item.kind == DockMenuItem::Kind::separator) {
            add("type", g_variant_new_string("separator"));
        } else {
            add("label", g_variant_new_string(menuLabel(entry->item.title).c_str()));
            add("enabled", g_variant_new_boolean(entry->item.enabled));
        }
        add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
}

// Returns one node as id, properties and children. The root calls it again for each entry with
// depth 0, which ends the recursion after one level.
GVariant* DockMenu::layout(std::int32_t parentId, std::int32_t depth,
                           const std::vector<std::string>& names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // Items have no submenus, so only the root has children to show.
    if (parentId == kRootId && depth != 0) {
        for (const Entry& entry : entries_) {
            g_variant_builder_add(&children, "v", layout(entry.id, 0, names));
        }
    }
    // The "@" marks take the finished variants as they are, along with their floating references.
    return g_variant_new("(i@a{sv}@av)", parentId, properties(parentId, names),
                         g_variant_builder_end(&children));
}

// False means only that the id is unknown, which the callers turn into an error for the host. A
// click on a disabled item or on a separator is accepted and does nothing.
bool DockMenu::click(std::int32_t id, const std::string& eventId) {
    const Entry* entry = find(id);
    if (id == kRootId) return true;
    if (entry == nullptr) return false;
    // Hosts also report "hovered", "opened" and "closed"; only a click chooses.
    if (eventId == "clicked" && entry->item.enabled && entry->item.run) {
        // Queues a copy of the action, so a rebuild before it runs can neither remove nor replace
        // it.
        runLater(alive_, entry->item.run);
    }
    return true;
}

void DockMenu::registerWithWatcher() {
    // Sent without waiting; onRegistered gets the outcome. The unique name tells the watcher where
    // to find the item. NO_AUTO_START keeps the call from starting a watcher if it has just gone,
    // and the cancellable ties the call to the menu's life.
    g_dbus_connection_call(
        connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", g_dbus_connection_get_unique_name(connection_)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, cancellable_, onRegistered, nullptr);
}

void DockMenu::itemMethod(const std::string& method, GVariant*, GDBusMethodInvocation* invocation) {
    // Hosts that honour ItemIsMenu open the menu themselves; the others call Activate.
    if (method == "Activate" && options_.activate) runLater(alive_, options_.activate);
    // The other declared methods, such as Scroll and ContextMenu, do nothing but are answered too,
    // so no host is left waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* DockMenu::itemProperty(const std::string& name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options_.id.c_str());
    if (name == "Title") return g_variant_new_string(options_.title.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(options_.iconName.c_str());
    // Asks the host to open the menu on a plain click instead of calling Activate.
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    if (name == "ToolTip") {
        // The four parts are an icon name, icon pixmaps, a title and a text; only the title is
        // filled in.
        return g_variant_new("(s@a(iiay)ss)", "",
                             g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             options_.title.c_str(), "");
    }
    if (name == "IconPixmap" || name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
        // An empty array of the declared type, which the empty string at the end would not be.
        // Hosts then rely on IconName.
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    }
    // IconThemePath, OverlayIconName, AttentionIconName, AttentionMovieName: none.
    return g_variant_new_string("");
}

// Answers every branch exactly once, either with a result or with an error. Only the calls that
// concern the whole menu rebuild it; the others work on the entries as last built, so the ids a
// host got with a layout still fit.
void DockMenu::menuMethod(const std::string& method, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
        gint32 parentId = 0;
        gint32 depth = 0;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parentId, &depth, &names);
        const std::vector<std::string> wantedNames = stringList(names);
        g_variant_unref(names);
        if (parentId == kRootId) {
            // Rebuilt before the reply is put together, so the revision and the entries sent
            // belong to the same build. A change is also announced by signal, although this caller
            // gets it here.
            rebuild();
        } else if (find(parentId) == nullptr) {
            returnUnknownId(invocation, parentId);
            return;
        }
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(u@(ia{sv}av))", revision_, layout(parentId, depth, wantedNames)));
    } else if (method == "GetGroupProperties") {
        // "@" hands out new references to the two arrays; they are copied into vectors and then
        // released.
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        std::vector<std::int32_t> wantedIds = idList(ids);
        const std::vector<std::string> wantedNames = stringList(names);
        g_variant_unref(ids);
        g_variant_unref(names);
        // No ids asks for every item.
        if (wantedIds.empty()) {
            // The root comes first and the entries follow in menu order.
            wantedIds.push_back(kRootId);
            for (const Entry& entry : entries_) wantedIds.push_back(entry.id);
        }
        GVariantBuilder result;
        g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
        for (const std::int32_t id : wantedIds) {
            // A group request leaves out unknown ids instead of failing, so one stale id does not
            // cost the host the other answers.
            if (id != kRootId && find(id) == nullptr) continue;
            g_variant_builder_add(&result, "(i@a{sv})", id, properties(id, wantedNames));
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    } else if (method == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        // The name is lent by the parameters, which live as long as the call, so it is not freed.
        g_variant_get(parameters, "(i&s)", &id, &name);
        if (id != kRootId && find(id) == nullptr) {
            returnUnknownId(invocation, id);
            return;
        }
        // Only the one property is collected. One that does not apply to the item, such as the
        // label of a separator, is then missing from the dictionary and answered with an error.
        GVariant* props = properties(id, {name});
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        // The dictionary is no longer needed; the value found has a reference of its own.
        g_variant_unref(g_variant_ref_sink(props));
        if (value == nullptr) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS,
                                                  "Menu item %d has no property %s", id, name);
            return;
        }
        // The method's result is declared as a variant, so the value is boxed once more. The box
        // holds its own reference, and the one from the lookup is released after the reply.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@v)", g_variant_new_variant(value)));
        g_variant_unref(value);
    } else if (method == "Event") {
        gint32 id = 0;
        const gchar* eventId = nullptr;
        // The two nulls skip the event's data and timestamp, which are not used.
        g_variant_get(parameters, "(i&svu)", &id, &eventId, nullptr, nullptr);
        if (!click(id, eventId)) {
            returnUnknownId(invocation, id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        std::vector<std::int32_t> errors;
        gint32 id = 0;
        const gchar* eventId = nullptr;
        while (g_variant_iter_next(events, "(i&svu)", &id, &eventId, nullptr, nullptr)) {
            // Unknown ids are collected while the remaining events still count, so one bad id does
            // not lose a click.
            if (!click(id, eventId)) errors.push_back(id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", idArray(errors)));
    } else if (method == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        if (id != kRootId && find(id) == nullptr) {
            returnUnknownId(invocation, id);
            return;
        }
        // rebuild is reached only for the root. The answer tells the host whether it has to fetch
        // the layout again before it shows the menu.
        const bool needUpdate = id == kRootId && rebuild();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", needUpdate));
    } else if (method == "AboutToShowGroup") {
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        const std::vector<std::int32_t> shown = idList(ids);
        g_variant_unref(ids);
        std::vector<std::int32_t> updates;
        std::vector<std::int32_t> errors;
        // Rebuilt at most once however often the root is listed, and before the ids are checked,
        // since the new build may have dropped some of them. The first list is therefore either
        // the root alone or empty.
        if (std::find(shown.begin(), shown.end(), kRootId) != shown.end() && rebuild()) {
            updates.push_back(kRootId);
        }
        for (const std::int32_t id : shown) {
            if (id != kRootId && find(id) == nullptr) errors.push_back(id);
        }
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", idArray(updates), idArray(errors)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "No method %s", method.c_str());
    }
}

GVariant* DockMenu::menuProperty(const std::string& name) const {
    // The version of the menu protocol, not of this menu's content; that is counted in revision_.
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Fits a member function into the C callback GLib expects. The handler is a template argument,
// which leaves the user data free for the menu itself.
template <DockMenu::MethodHandler handler>
void DockMenu::onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) noexcept {
    auto* menu = static_cast<DockMenu*>(self);
    menu->affinity_.assertOwnerThread();
    try {
        (menu->*handler)(method, parameters, invocation);
    } catch (...) {
        logFailure(method);
        // An exception must not travel through GLib's C code, so it becomes an error reply and the
        // host does not have to wait for its timeout.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                              "%s failed", method);
    }
}

// The same bridge for property reads. The reader returns a floating variant, which GLib takes
// over.
template <DockMenu::PropertyReader reader>
GVariant* DockMenu::onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* name, GError**, gpointer self) noexcept {
    auto* menu = static_cast<DockMenu*>(self);
    menu->affinity_.assertOwnerThread();
    try {
        return (menu->*reader)(name);
    } catch (...) {
        logFailure(name);
        return nullptr;
    }
}

void DockMenu::onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*,
                                 gpointer self) noexcept {
    // Also called when a watcher restarts, which forgets the items it knew.
    try {
        static_cast<DockMenu*>(self)->registerWithWatcher();
    } catch (...) {
        logFailure("registering the tray icon");
    }
}

// Gets no pointer to the menu, because it may run after the menu is gone; everything it needs
// comes with the result.
void DockMenu::onRegistered(GObject* source, GAsyncResult* result, gpointer) noexcept {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else {
        // Cancelling happens only when the menu is destroyed, so that outcome is expected and not
        // worth a warning.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_warning("Dock menu: the tray did not take the icon: %s", error->message);
        }
        g_error_free(error);
    }
}

}  // namespace halcyra

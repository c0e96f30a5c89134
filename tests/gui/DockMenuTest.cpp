/*
 * Serves a DockMenu on a private D-Bus daemon and reads, clicks and watches it from a second
 * connection, as a tray host would. Menu and host share one process and its main context, so the
 * host side calls asynchronously and iterates that context until the answer is in. What the menu
 * shows comes from the fixture's rows through a builder callback; a test changes the rows, asks
 * again over the bus and compares the decoded layout. Clicks come back through the same callback's
 * actions, which record what ran. The menu has to go before its connection, and the connections
 * before the bus.
 */
#include "app/DockMenu.h"
#include "app/MenuBridge.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "support/TempDir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gui/DialogDriver.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using test::drainMainContext;
using test::iterateUntil;

// An upper bound for waits on the main context, the same ten seconds that call() allows a D-Bus
// call before it times out.
constexpr auto kDeadline = 10s;
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

using Variant = std::shared_ptr<GVariant>;

// Null becomes an empty Variant, so callers can test the result like a bool. Otherwise
// g_variant_unref runs when the last copy goes.
Variant adopt(GVariant* value) {
    return value != nullptr ? Variant(g_variant_ref_sink(value), g_variant_unref) : Variant();
}

// GTestDBus points the process at its bus and clears DISPLAY when it comes up and
// again when it goes down; other tests in this program need both as they were.
class KeptEnvironment {
public:
    KeptEnvironment() {
        for (const char* name : kNames) {
            const char* value = g_getenv(name);
            // Unset is kept apart from set but empty, since the two are restored differently. The
            // text is copied because a pointer from g_getenv may not survive later changes to the
            // environment.
            kept_.emplace_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    // Runs at the end of the enclosing scope, so an instance has to be declared before the bus
    // call whose effects it undoes.
    ~KeptEnvironment() {
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (kept_[i]) {
                g_setenv(kNames[i], kept_[i]->c_str(), TRUE);
            } else {
                // A variable that was unset before is removed again; setting it to an empty string
                // would still leave it defined.
                g_unsetenv(kNames[i]);
            }
        }
    }
    KeptEnvironment(const KeptEnvironment&) = delete;
    KeptEnvironment& operator=(const KeptEnvironment&) = delete;

private:
    static constexpr std::array<const char*, 4> kNames = {
        "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE"};
    // Parallel to kNames: kept_[i] is the former value of kNames[i], or nullopt if it was unset.
    std::vector<std::optional<std::string>> kept_;
};

// One menu entry as a tray host would draw it.
struct Shown {
    std::string label;
    bool enabled = true;
    bool separator = false;
    // Compares label, enabled and separator together, so a list comparison also catches an item
    // that has the right title but the wrong state.
    bool operator==(const Shown&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison of entries
// fails. Separators print without label or state, so two that differ only in those look alike in
// the message.
void PrintTo(const Shown& shown, std::ostream* out) {
    if (shown.separator) {
        *out << "separator";
    } else {
        *out << '"' << shown.label << '"' << (shown.enabled ? "" : " (disabled)");
    }
}

Shown item(std::string label, bool enabled = true) {
    return Shown{std::move(label), enabled};
}
// Matches what Node::shown() gives for a separator: an empty label, and enabled, because a missing
// "enabled" counts as true.
Shown separator() {
    return Shown{"", true, true};
}

struct Node {
    std::int32_t id = 0;
    Variant props;  // a{sv}
    // A vector of the type still being defined; the standard allows this since C++17, as long as
    // Node is complete before the vector's members are used.
    std::vector<Node> children;

    // Gives nullopt when the key is missing and also when its value is not a string, since
    // g_variant_lookup checks the type. The "&s" format only borrows the text from props, hence
    // the copy.
    std::optional<std::string> string(const char* key) const {
        const gchar* value = nullptr;
        if (!g_variant_lookup(props.get(), key, "&s", &value)) return std::nullopt;
        return std::string(value);
    }
    std::optional<bool> flag(const char* key) const {
        // The "b" format writes a gboolean, which is an int. A C++ bool here would be too small
        // for what GLib stores.
        gboolean value = FALSE;
        if (!g_variant_lookup(props.get(), key, "b", &value)) return std::nullopt;
        return value != FALSE;
    }
    std::set<std::string> keys() const {
        std::set<std::string> names;
        GVariantIter iter;
        g_variant_iter_init(&iter, props.get());
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // The key is borrowed from the dictionary, but each value arrives with a reference of its
        // own that has to be dropped in every round.
        while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
            names.insert(key);
            g_variant_unref(value);
        }
        return names;
    }
    // The dbusmenu defaults apply to what is left out.
    Shown shown() const {
        // A missing "type" compares unequal to "separator", so a node without that property counts
        // as an ordinary item.
        return Shown{string("label").value_or(""), flag("enabled").value_or(true),
                     string("type") == "separator"};
    }
};

// Decodes one (ia{sv}av) node and, by recursion, everything below it. D-Bus signatures cannot be
// recursive, so each child travels boxed in a variant; reading it with "v" unwraps the box and
// yields a node of the same shape.
Node parseNode(GVariant* node) {
    Node parsed;
    GVariant* props = nullptr;
    GVariantIter* children = nullptr;
    // The "@" hands over the property dictionary whole instead of unpacking it, and "av" allocates
    // an iterator that is freed after the loop.
    g_variant_get(node, "(i@a{sv}av)", &parsed.id, &props, &children);
    parsed.props = adopt(props);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        parsed.children.push_back(parseNode(child));
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return parsed;
}

struct Layout {
    std::uint32_t revision = 0;
    Node root;

    // Covers only the first level below the root; deeper children would not appear in the result.
    std::vector<Shown> shown() const {
        std::vector<Shown> entries;
        for (const Node& child : root.children) entries.push_back(child.shown());
        return entries;
    }
    // Looks for the label as sent over the bus, so a title with an underscore must be given
    // doubled: "my_app" is found as "my__app". The first match wins. A miss records a failure and
    // returns -1, and the test carries on.
    std::int32_t idOf(const std::string& label) const {
        for (const Node& child : root.children) {
            if (child.string("label") == label) return child.id;
        }
        ADD_FAILURE() << "no item labelled " << label;
        return -1;
    }
};

// Once answered, either value is set or error is non-empty. A method without results still sets
// value, to an empty tuple. If the wait ran out, answered stays false and the other two stay
// empty.
struct Reply {
    Variant value;
    std::string error;  // the D-Bus error name; empty on success
    bool answered = false;
};

// A watcher as a tray host runs it: it owns org.kde.StatusNotifierWatcher on a
// connection of its own and records the items that register.
class FakeWatcher {
public:
    explicit FakeWatcher(const char* address) {
        // The message bus flag makes GDBus say hello to the daemon and obtain a unique name.
        // Without it the link is treated as peer to peer and could not own a well-known name.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // Parsed once and shared by every watcher in the program; it is kept for the life of the
        // process.
        static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(
            R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
                <method name="RegisterStatusNotifierItem">
                  <arg name="service" type="s" direction="in"/>
                </method>
              </interface></node>)xml",
            nullptr);
        static const GDBusInterfaceVTable table = [] {
            GDBusInterfaceVTable vtable{};
            // Only the method handler is set. The property handlers stay null, which is enough
            // because the interface declares no properties.
            vtable.method_call = [](GDBusConnection*, const gchar* sender, const gchar*,
                                    const gchar*, const gchar*, GVariant* parameters,
                                    GDBusMethodInvocation* invocation, gpointer self) {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                // Sender and service are copied into strings here, since both pointers belong to
                // the message and do not outlive the call.
                static_cast<FakeWatcher*>(self)->registrations.push_back({sender, service});
                // A null value sends an empty reply. Without a reply the registering side would
                // wait until its call timed out.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            };
            return vtable;
        }();
        // The object is in place before the name is requested, so an item that registers the
        // moment the name appears finds the method there. Calls are dispatched in the main
        // context, so registrations fills only while a test iterates it, and needs no lock.
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          info->interfaces[0], &table, this, nullptr, nullptr);
        // The bus answers this itself, so waiting for it cannot block on our own handlers.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        // Stays 0 if the call fails, which then counts as not owned.
        guint32 result = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        owned = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }
    // Closing the connection gives the name up, as a host that exits does. The bus may
    // take that in only after a later call from another connection, which would then
    // still find this watcher; releasing the name first and waiting for the bus's answer
    // leaves no such window.
    ~FakeWatcher() {
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    // The sender is the unique name the bus stamps on the message; the service is whatever the
    // caller passed as the argument. The test expects both to be the menu's connection.
    struct Registration {
        std::string sender;
        std::string service;
    };
    bool owned = false;
    std::vector<Registration> registrations;

private:
    GDBusConnection* connection_ = nullptr;
};

class DockMenuTest : public ::testing::Test {
protected:
    // One entry for the builder. For a separator just the flag counts: title and enabled are
    // ignored, so {"", false, true} still yields a plain separator.
    struct Row {
        std::string title;
        bool enabled = true;
        bool separator = false;
    };

    void SetUp() override {
        // Installed before the bus comes up so that warnings from then on are recorded.
        previousLogHandler_ = g_log_set_default_handler(
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
                auto* test = static_cast<DockMenuTest*>(self);
                if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
                    // GLib can log from other threads, such as the GDBus worker, so the list is
                    // guarded. The lock ends with this block and is not held while the default
                    // handler prints.
                    const std::lock_guard lock(test->logMutex_);
                    test->warnings_.emplace_back(message);
                }
                g_log_default_handler(domain, level, message, nullptr);
            },
            this);
        {
            // The inner scope puts DISPLAY and the bus variables back as soon as the daemon is up.
            // As a result the test bus is reachable just through address_, not through the
            // environment.
            KeptEnvironment kept;
            bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
            g_test_dbus_up(bus_);
        }
        address_ = g_test_dbus_get_bus_address(bus_);
        // Two connections with their own unique names, so a call from client_ to serviceName_
        // really passes through the daemon instead of staying within one connection.
        service_ = connect();
        client_ = connect();
        // A failed assertion here skips the test body, but GoogleTest still runs TearDown, which
        // is why that function checks each connection for null.
        ASSERT_NE(service_, nullptr);
        ASSERT_NE(client_, nullptr);
        serviceName_ = g_dbus_connection_get_unique_name(service_);
    }

    void TearDown() override {
        // The menu goes first, while its connection is still open, and draining then lets
        // callbacks already queued run before the connections are closed.
        menu_.reset();
        drainMainContext();
        for (GDBusConnection* connection : {client_, service_}) {
            if (connection == nullptr) continue;
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        {
            // Declared before the bus is released, so the environment is restored after the
            // shutdown has changed it.
            KeptEnvironment kept;
            g_object_unref(bus_);
        }
        // The handler holds a pointer to this fixture, so it must be replaced before the fixture
        // is destroyed. Doing it this late means warnings raised during teardown are recorded too.
        g_log_set_default_handler(previousLogHandler_, nullptr);
        // Whatever a test has not collected counts as a failure. A test that provokes warnings has
        // to call takeWarnings() itself.
        EXPECT_EQ(takeWarnings(), std::vector<std::string>{}) << "unexpected warnings";
    }

    // Opens a new connection at every call, owned by the caller. On failure it records the reason
    // and returns null, so callers still have to check.
    GDBusConnection* connect() const {
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection == nullptr) {
            ADD_FAILURE() << "cannot connect to the test bus: " << error->message;
            g_error_free(error);
        }
        return connection;
    }

    std::vector<std::string> takeWarnings() {
        const std::lock_guard lock(logMutex_);
        // Hands the list over and leaves an empty one behind, so each warning is reported once and
        // a later check starts from nothing.
        return std::exchange(warnings_, {});
    }

    // What the application would give: each item records its title when run, and
    // the build it came from.
    DockMenu::Builder builder() {
        return [this] {
            // Counted before the possible throw, so failed builds are numbered as well.
            ++builds_;
            if (builderFails_) throw std::runtime_error("recent projects unreadable");
            std::vector<DockMenuItem> items;
            for (const Row& row : rows_) {
                if (row.separator) {
                    items.push_back(DockMenuItem::separator());
                    continue;
                }
                // Title and build number are captured by value: rows_ may have changed by the time
                // the item is clicked, and the number tells from which build the action came.
                items.push_back(DockMenuItem::item(
                    row.title, row.enabled, [this, title = row.title, build = builds_] {
                        runs_.push_back(title);
                        runBuilds_.push_back(build);
                        runThreads_.push_back(std::this_thread::get_id());
                    }));
            }
            return items;
        };
    }

    void exportMenu() {
        // The new menu is constructed before the assignment destroys an old one. A test that
        // exports twice resets menu_ first, so that the object paths are free again.
        menu_ = std::make_unique<DockMenu>(service_, builder());
        ASSERT_TRUE(menu_->exported());
    }

    // Calls the service from the client the way a tray host does, iterating the main
    // context (which serves the menu) until the answer is in.
    Reply call(const char* path, const char* interface, const char* method, GVariant* parameters,
               const char* replyType = nullptr) {
        // Shared with the callback, because the wait below may give up first. A late answer then
        // still has a live Reply to write to after this function has returned.
        auto reply = std::make_shared<Reply>();
        // A synchronous call would block the very thread that has to serve the menu. With a
        // replyType, an answer of another type arrives as an error; null accepts any type.
        g_dbus_connection_call(
            client_, serviceName_.c_str(), path, interface, method, parameters,
            replyType != nullptr ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
            10000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the heap-allocated shared_ptr passed as user data, so it is freed on
                // every path through the callback.
                std::unique_ptr<std::shared_ptr<Reply>> target(
                    static_cast<std::shared_ptr<Reply>*>(data));
                GError* error = nullptr;
                GVariant* value =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                Reply& answer = **target;
                answer.answered = true;
                if (value != nullptr) {
                    answer.value = adopt(value);
                } else {
                    // Null when the error did not come from the other side, for example on a local
                    // timeout. The message is used then, so a failed call still leaves error
                    // filled in.
                    gchar* name = g_dbus_error_get_remote_error(error);
                    answer.error = name != nullptr ? name : error->message;
                    g_free(name);
                    g_error_free(error);
                }
            },
            new std::shared_ptr<Reply>(reply));
        EXPECT_TRUE(iterateUntil([&] { return reply->answered; }, kDeadline))
            << method << " got no answer";
        return *reply;
    }

    Reply callMenu(const char* method, GVariant* parameters, const char* replyType = nullptr) {
        return call(DockMenu::kMenuPath, kMenuInterface, method, parameters, replyType);
    }

    // The defaults ask for the whole menu: from the root, at unlimited depth (-1) and with every
    // property, which is what an empty name list means. A failed call is recorded and gives
    // nullopt, so callers assert on the result; tests that expect an error use callMenu() instead.
    std::optional<Layout> getLayout(std::int32_t parent = 0, std::int32_t depth = -1,
                                    const std::vector<const char*>& names = {}) {
        const Reply reply = callMenu(
            "GetLayout",
            g_variant_new("(ii^as)", parent, depth, const_cast<const char**>(namesArray(names))),
            "(u(ia{sv}av))");
        if (!reply.value) {
            ADD_FAILURE() << "GetLayout failed: " << reply.error;
            return std::nullopt;
        }
        Layout layout;
        GVariant* node = nullptr;
        g_variant_get(reply.value.get(), "(u@(ia{sv}av))", &layout.revision, &node);
        layout.root = parseNode(node);
        g_variant_unref(node);
        return layout;
    }

    // A null-terminated copy for "^as", alive until the next call.
    const char* const* namesArray(const std::vector<const char*>& names) {
        // The array passed to GVariant must end in a null pointer. It is a member so that the
        // returned pointer outlives this function; the next call overwrites it.
        namesStorage_.assign(names.begin(), names.end());
        namesStorage_.push_back(nullptr);
        return namesStorage_.data();
    }

    // The draining matters most for clicks that should do nothing: an action queued by mistake
    // gets its chance to run before the test checks that runs_ is empty.
    Reply click(std::int32_t id, const char* eventId = "clicked") {
        Reply reply =
            callMenu("Event", g_variant_new("(isvu)", id, eventId, g_variant_new_int32(0), 0u));
        // Actions run from the main context after the answer; let them.
        drainMainContext();
        return reply;
    }

    std::optional<bool> aboutToShow(std::int32_t id = 0) {
        const Reply reply = callMenu("AboutToShow", g_variant_new("(i)", id), "(b)");
        // A failed call gives nullopt rather than false, so a test that expects "no update needed"
        // does not pass on an error.
        if (!reply.value) return std::nullopt;
        gboolean needUpdate = FALSE;
        g_variant_get(reply.value.get(), "(b)", &needUpdate);
        return needUpdate != FALSE;
    }

    // The value of a D-Bus property, printed with its type.
    std::string property(const char* path, const char* interface, const char* name) {
        const Reply reply = call(path, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", interface, name), "(v)");
        // Failures share the string result, marked by the prefix "error ", so they cannot equal an
        // expected value and a test can check for the prefix.
        if (!reply.value) return "error " + reply.error;
        GVariant* value = nullptr;
        g_variant_get(reply.value.get(), "(v)", &value);
        // TRUE adds type annotations where the text alone is ambiguous: a uint32 prints as "uint32
        // 3" and an empty string array as "@as []".
        gchar* printed = g_variant_print(value, TRUE);
        std::string text = printed;
        g_free(printed);
        g_variant_unref(value);
        return text;
    }

    // The application's menu with a few recent projects, two of them disabled.
    std::vector<Row> rows_ = {
        {"New Run…"},      {"New Project…"}, {"", false, true},  {"Shop"},
        {"my_app", false}, {"Café ☕"},       {"Billing", false}, {"Bad \xff name"},
    };
    bool builderFails_ = false;
    int builds_ = 0;
    std::vector<std::string> runs_;
    std::vector<int> runBuilds_;  // the build each run action came from
    std::vector<std::thread::id> runThreads_;

    GTestDBus* bus_ = nullptr;
    std::string address_;
    GDBusConnection* service_ = nullptr;
    GDBusConnection* client_ = nullptr;
    std::string serviceName_;
    std::unique_ptr<DockMenu> menu_;

private:
    GLogFunc previousLogHandler_ = nullptr;
    // Guards warnings_, which the log handler may fill from another thread.
    std::mutex logMutex_;
    std::vector<std::string> warnings_;
    std::vector<const char*> namesStorage_;
};

TEST_F(DockMenuTest, LayoutShowsTheBuiltEntriesInOrder) {
    exportMenu();
    const auto layout = getLayout();
    ASSERT_TRUE(layout);

    EXPECT_EQ(layout->root.id, 0);
    EXPECT_EQ(layout->root.string("children-display"), "submenu");
    // Underscores are doubled so that hosts do not take them for mnemonics, and a
    // title that is not UTF-8 still reaches the host, repaired.
    const std::vector<Shown> expected = {
        item("New Run…"),       item("New Project…"),    separator(),
        item("Shop"),           item("my__app", false),  item("Café ☕"),
        item("Billing", false), item("Bad \uFFFD name"),
    };
    EXPECT_EQ(layout->shown(), expected);

    std::set<std::int32_t> ids;
    for (const Node& child : layout->root.children) {
        // Id 0 stands for the root, so no entry may use it.
        EXPECT_NE(child.id, 0);
        ids.insert(child.id);
        // Compared with true and not with a default, so the property has to be sent explicitly.
        EXPECT_EQ(child.flag("visible"), true);
        EXPECT_TRUE(child.children.empty());
        EXPECT_EQ(child.keys().count("shortcut"), 0u) << "dock items have no key shortcut";
        if (child.shown().separator) {
            EXPECT_EQ(child.keys().count("label"), 0u);
        }
    }
    // The set drops duplicates, so the sizes agree only if every entry has an id of its own.
    EXPECT_EQ(ids.size(), layout->root.children.size()) << "ids are unique";

    // Reading the layout again, with nothing changed, keeps revision and ids.
    const auto again = getLayout();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->revision, layout->revision);
    for (std::size_t i = 0; i < layout->root.children.size(); ++i) {
        EXPECT_EQ(again->root.children[i].id, layout->root.children[i].id);
    }
}

TEST_F(DockMenuTest, PartialReadsHonourParentDepthAndPropertyNames) {
    exportMenu();
    const auto full = getLayout();
    ASSERT_TRUE(full);
    const std::int32_t shop = full->idOf("Shop");
    const std::int32_t billing = full->idOf("Billing");

    // Depth 0 asks for the node itself without its children.
    const auto rootOnly = getLayout(0, 0);
    ASSERT_TRUE(rootOnly);
    EXPECT_TRUE(rootOnly->root.children.empty());

    const auto labelsOnly = getLayout(0, 1, {"label"});
    ASSERT_TRUE(labelsOnly);
    ASSERT_EQ(labelsOnly->root.children.size(), full->root.children.size());
    for (const Node& child : labelsOnly->root.children) {
        const auto keys = child.keys();
        // The separator has no label, so its filtered property set is empty; the other entries
        // carry the label and nothing else.
        EXPECT_TRUE(keys.empty() || keys == std::set<std::string>{"label"});
    }

    const auto one = getLayout(shop);
    ASSERT_TRUE(one);
    // When an item is the parent, it becomes the root of the answer.
    EXPECT_EQ(one->root.id, shop);
    EXPECT_EQ(one->root.shown(), item("Shop"));

    const Reply unknown = callMenu(
        "GetLayout", g_variant_new("(ii^as)", 9999, -1, const_cast<const char**>(namesArray({}))));
    EXPECT_EQ(unknown.error, "org.freedesktop.DBus.Error.InvalidArgs");

    const Reply label = callMenu("GetProperty", g_variant_new("(is)", shop, "label"), "(v)");
    ASSERT_TRUE(label.value) << label.error;
    gchar* printed = g_variant_print(label.value.get(), FALSE);
    EXPECT_STREQ(printed, "(<'Shop'>,)");
    g_free(printed);
    // A property the item does not have is an error, not an empty value.
    EXPECT_EQ(callMenu("GetProperty", g_variant_new("(is)", shop, "icon-name")).error,
              "org.freedesktop.DBus.Error.InvalidArgs");

    // Unknown ids are left out of a group read rather than failing it.
    const std::vector<std::int32_t> ids = {shop, 9999, billing};
    const Reply group =
        callMenu("GetGroupProperties",
                 g_variant_new("(@ai^as)",
                               g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(),
                                                         ids.size(), sizeof(std::int32_t)),
                               const_cast<const char**>(namesArray({"enabled"}))),
                 "(a(ia{sv}))");
    ASSERT_TRUE(group.value) << group.error;
    printed = g_variant_print(group.value.get(), FALSE);
    // The answer keeps the order of the request and skips 9999. If Shop had id 4 and Billing 7,
    // the text would be ([(4, {'enabled': <true>}), (7, {'enabled': <false>})],).
    EXPECT_EQ(std::string(printed), "([(" + std::to_string(shop) + ", {'enabled': <true>}), (" +
                                        std::to_string(billing) + ", {'enabled': <false>})],)");
    g_free(printed);
}

TEST_F(DockMenuTest, OnlyAClickOnAnEnabledItemRunsIt) {
    exportMenu();
    const auto layout = getLayout();
    ASSERT_TRUE(layout);
    // A separator has no label for idOf() to find, so it is taken by position: index 2, after the
    // two "New" entries.
    const std::int32_t separatorId = layout->root.children.at(2).id;

    struct Case {
        const char* what;
        std::int32_t id;
        const char* eventId;
        std::vector<std::string> runs;
    };
    const std::vector<Case> cases = {
        {"enabled item", layout->idOf("New Run…"), "clicked", {"New Run…"}},
        {"enabled recent project", layout->idOf("Café ☕"), "clicked", {"Café ☕"}},
        {"disabled item", layout->idOf("Billing"), "clicked", {}},
        {"disabled item with a mnemonic-like title", layout->idOf("my__app"), "clicked", {}},
        {"separator", separatorId, "clicked", {}},
        {"hover over an enabled item", layout->idOf("New Run…"), "hovered", {}},
        {"enabled item opened", layout->idOf("New Run…"), "opened", {}},
        {"the root", 0, "clicked", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runs_.clear();
        runThreads_.clear();
        const Reply reply = click(c.id, c.eventId);
        EXPECT_TRUE(reply.error.empty()) << reply.error;
        // Waits only where a run is expected. In the other cases click() has already drained the
        // context, and waiting would use up the whole deadline.
        if (!c.runs.empty()) iterateUntil([&] { return !runs_.empty(); }, kDeadline);
        EXPECT_EQ(runs_, c.runs);
        for (const std::thread::id thread : runThreads_) {
            EXPECT_EQ(thread, std::this_thread::get_id()) << "ran off the main thread";
        }
    }

    runs_.clear();
    // An unknown id is refused, unlike a disabled item or a separator, whose clicks are accepted
    // and have no effect.
    EXPECT_EQ(click(9999).error, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(runs_.empty());

    // A batch of events: the unknown id is reported, the rest are handled one by one.
    GVariantBuilder events;
    g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
    for (const std::int32_t id : {layout->idOf("Shop"), layout->idOf("Billing"), 9999}) {
        g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
    }
    const Reply group = callMenu("EventGroup", g_variant_new("(a(isvu))", &events), "(ai)");
    ASSERT_TRUE(group.value) << group.error;
    gchar* printed = g_variant_print(group.value.get(), FALSE);
    // Billing is disabled but known, so it is missing both from this list and from the runs below.
    EXPECT_STREQ(printed, "([9999],)");
    g_free(printed);
    iterateUntil([&] { return !runs_.empty(); }, kDeadline);
    // The wait ends at the first run; draining afterwards lets a second, unwanted one show up
    // before the comparison.
    drainMainContext();
    EXPECT_EQ(runs_, std::vector<std::string>{"Shop"});
}

TEST_F(DockMenuTest, ShowingTheMenuRebuildsItFromTheApplication) {
    exportMenu();
    const auto before = getLayout();
    ASSERT_TRUE(before);
    const std::int32_t newRunId = before->idOf("New Run…");
    const std::int32_t shopId = before->idOf("Shop");

    std::vector<std::uint32_t> announced;
    const guint subscription = g_dbus_connection_signal_subscribe(
        client_, serviceName_.c_str(), kMenuInterface, "LayoutUpdated", DockMenu::kMenuPath,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            guint32 revision = 0;
            gint32 parent = -1;
            g_variant_get(parameters, "(ui)", &revision, &parent);
            // Updates are counted only when they concern the root, whose id is 0.
            if (parent == 0) static_cast<std::vector<std::uint32_t>*>(data)->push_back(revision);
        },
        &announced, nullptr);
    // The subscription reaches the bus before anything the menu emits afterwards.
    ASSERT_TRUE(getLayout());

    // A project was opened (Shop is gone from the list, Garden is new) and a window
    // appeared, so Billing can be chosen now.
    rows_ = {{"New Run…"}, {"New Project…"}, {"", false, true}, {"Garden"}, {"Billing"}};
    EXPECT_EQ(aboutToShow(), true);
    EXPECT_TRUE(iterateUntil([&] { return !announced.empty(); }, kDeadline));

    const auto after = getLayout();
    ASSERT_TRUE(after);
    EXPECT_GT(after->revision, before->revision);
    ASSERT_FALSE(announced.empty());
    // The revision announced last is the one a host gets when it reads the layout in response.
    EXPECT_EQ(announced.back(), after->revision);
    const std::vector<Shown> expected = {item("New Run…"), item("New Project…"), separator(),
                                         item("Garden"), item("Billing")};
    EXPECT_EQ(after->shown(), expected);
    EXPECT_EQ(after->idOf("New Run…"), newRunId) << "an unchanged item keeps its id";

    // Nothing changed since: no update needed, same revision.
    EXPECT_EQ(aboutToShow(), false);
    const auto unchanged = getLayout();
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->revision, after->revision);

    // A click from a menu shown before the change still reaches the item it showed,
    // with the application's current action; the item that went away does nothing.
    const int buildsSoFar = builds_;
    EXPECT_TRUE(click(newRunId).error.empty());
    iterateUntil([&] { return !runs_.empty(); }, kDeadline);
    EXPECT_EQ(runs_, std::vector<std::string>{"New Run…"});
    EXPECT_EQ(runBuilds_, std::vector<int>{buildsSoFar});
    runs_.clear();
    EXPECT_EQ(click(shopId).error, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_TRUE(runs_.empty());

    // Reading the root layout alone also brings the menu up to date.
    rows_.pop_back();
    const auto reread = getLayout();
    ASSERT_TRUE(reread);
    // One row was removed from the five, so four remain, although no AboutToShow call came in
    // between.
    EXPECT_EQ(reread->shown().size(), expected.size() - 1);

    // AboutToShowGroup answers for the root the same way.
    rows_.push_back({"Zoo", false});
    const std::vector<std::int32_t> shown = {0, 4242};
    const Reply group = callMenu(
        "AboutToShowGroup",
        g_variant_new("(@ai)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, shown.data(),
                                                         shown.size(), sizeof(std::int32_t))),
        "(aiai)");
    ASSERT_TRUE(group.value) << group.error;
    gchar* printed = g_variant_print(group.value.get(), FALSE);
    // The first list holds the ids that need an update, the root because of the added row; the
    // second holds the ids that are not known.
    EXPECT_STREQ(printed, "([0], [4242])");
    g_free(printed);

    g_dbus_connection_signal_unsubscribe(client_, subscription);
}

TEST_F(DockMenuTest, FailingBuilderKeepsTheMenuLastShown) {
    exportMenu();
    const auto before = getLayout();
    ASSERT_TRUE(before);

    builderFails_ = true;
    // A builder that throws counts as no change, so the host is not told to read the menu again.
    EXPECT_EQ(aboutToShow(), false);
    const auto after = getLayout();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->revision, before->revision);
    EXPECT_EQ(after->shown(), before->shown());

    // Collected here, or TearDown would report them as unexpected. Their number is left open,
    // since more than one request can trigger a failing build.
    const auto warnings = takeWarnings();
    ASSERT_FALSE(warnings.empty());
    for (const std::string& warning : warnings) {
        EXPECT_NE(warning.find("recent projects unreadable"), std::string::npos) << warning;
    }
}

TEST_F(DockMenuTest, PropertiesDescribeTheTrayIconAndItsMenu) {
    exportMenu();
    struct Case {
        const char* path;
        const char* interface;
        const char* name;
        const char* value;
    };
    const Case cases[] = {
        {DockMenu::kItemPath, kItemInterface, "Category", "'ApplicationStatus'"},
        {DockMenu::kItemPath, kItemInterface, "Id", "'halcyra'"},
        {DockMenu::kItemPath, kItemInterface, "Title", "'Halcyra'"},
        {DockMenu::kItemPath, kItemInterface, "Status", "'Active'"},
        {DockMenu::kItemPath, kItemInterface, "IconName", "'applications-development'"},
        {DockMenu::kItemPath, kItemInterface, "ItemIsMenu", "true"},
        {DockMenu::kItemPath, kItemInterface, "Menu", "objectpath '/MenuBar'"},
        {DockMenu::kItemPath, kItemInterface, "IconPixmap", "@a(iiay) []"},
        {DockMenu::kMenuPath, kMenuInterface, "Version", "uint32 3"},
        {DockMenu::kMenuPath, kMenuInterface, "TextDirection", "'ltr'"},
        {DockMenu::kMenuPath, kMenuInterface, "Status", "'normal'"},
        {DockMenu::kMenuPath, kMenuInterface, "IconThemePath", "@as []"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(property(c.path, c.interface, c.name), c.value) << c.interface << "." << c.name;
    }

    // Hosts read everything at once when an item registers.
    const Reply all = call(DockMenu::kItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", kItemInterface), "(a{sv})");
    EXPECT_TRUE(all.value) << all.error;

    // This menu was created without an activate callback; the calls must still be answered without
    // an error.
    for (const char* method : {"Activate", "SecondaryActivate", "ContextMenu"}) {
        EXPECT_EQ(
            call(DockMenu::kItemPath, kItemInterface, method, g_variant_new("(ii)", 10, 20)).error,
            "")
            << method;
    }
}

TEST_F(DockMenuTest, ActivatingTheIconRunsTheGivenCallback) {
    int activations = 0;
    DockMenu::Options options;
    options.iconName = "com.halcyra.app";
    options.activate = [&] { ++activations; };
    menu_ = std::make_unique<DockMenu>(service_, builder(), options);
    EXPECT_EQ(property(DockMenu::kItemPath, kItemInterface, "IconName"), "'com.halcyra.app'");

    EXPECT_EQ(
        call(DockMenu::kItemPath, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0))
            .error,
        "");
    // Lets a callback queued by mistake run before the count is checked, so the zero means that
    // SecondaryActivate does not activate.
    drainMainContext();
    EXPECT_EQ(activations, 0);
    EXPECT_EQ(
        call(DockMenu::kItemPath, kItemInterface, "Activate", g_variant_new("(ii)", 0, 0)).error,
        "");
    EXPECT_TRUE(iterateUntil([&] { return activations == 1; }, kDeadline));
}

TEST_F(DockMenuTest, ItemRegistersWithEveryWatcherThatAppears) {
    struct Case {
        const char* what;
        bool watcherFirst;
    };
    for (const Case c : {Case{"watcher already there", true}, Case{"watcher comes later", false}}) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakeWatcher> watcher;
        if (c.watcherFirst) {
            watcher = std::make_unique<FakeWatcher>(address_.c_str());
            ASSERT_TRUE(watcher->owned);
        }
        exportMenu();
        if (!c.watcherFirst) {
            // Without a watcher the item waits quietly.
            ASSERT_TRUE(getLayout());
            watcher = std::make_unique<FakeWatcher>(address_.c_str());
            ASSERT_TRUE(watcher->owned);
        }
        ASSERT_TRUE(iterateUntil([&] { return !watcher->registrations.empty(); }, kDeadline));
        // Gives a second registration time to arrive, so that the count of exactly one means
        // something.
        drainMainContext();
        ASSERT_EQ(watcher->registrations.size(), 1u);
        EXPECT_EQ(watcher->registrations[0].service, serviceName_);
        EXPECT_EQ(watcher->registrations[0].sender, serviceName_);
        // What a host does next: read the menu's path from the registered item.
        EXPECT_EQ(property(DockMenu::kItemPath, kItemInterface, "Menu"), "objectpath '/MenuBar'");

        // A restarted host forgets its items; the item registers again.
        watcher.reset();
        // The new watcher starts with an empty list, so any entry in it comes from a fresh
        // registration.
        watcher = std::make_unique<FakeWatcher>(address_.c_str());
        ASSERT_TRUE(watcher->owned);
        EXPECT_TRUE(iterateUntil([&] { return !watcher->registrations.empty(); }, kDeadline));

        // Both go before the next round, so that "watcher comes later" really starts without one
        // and the object paths are free for the next menu.
        menu_.reset();
        watcher.reset();
        drainMainContext();
    }
}

// The application's own dock menu: New Run… and New Project…, then at most five of
// the recent projects, usable only while a page window exists.
TEST_F(DockMenuTest, BridgeMenuListsFiveRecentProjectsUsableOnlyWithAWindow) {
    testing::FakeUserDefaults defaults;
    test::TempDir logs{"halcyra-dock-"};
    MenuBridge bridge(MenuBridge::Services{.defaults = &defaults, .logsFolder = logs.path()});
    std::vector<MenuProject> projects;
    // Seven projects against a limit of five: Project 6 and Project 7 must not appear in the
    // layouts below.
    for (int i = 1; i <= 7; ++i) {
        projects.push_back({"p" + std::to_string(i), "Project " + std::to_string(i)});
    }
    bridge.recents.set(RecentProjects(projects));
    menu_ = std::make_unique<DockMenu>(service_, [&bridge] { return bridge.dockMenu(); });
    ASSERT_TRUE(menu_->exported());

    const auto closed = getLayout();
    ASSERT_TRUE(closed);
    const std::vector<Shown> withoutWindow = {
        item("New Run…", false),  item("New Project…", false), separator(),
        item("Project 1", false), item("Project 2", false),    item("Project 3", false),
        item("Project 4", false), item("Project 5", false),
    };
    EXPECT_EQ(closed->shown(), withoutWindow);
    // A disabled project does nothing when clicked.
    click(closed->idOf("Project 1"));
    drainMainContext();

    // Enabling depends on this value alone; the projects stay the same, yet the menu counts as
    // changed.
    bridge.hasWindow.set(true);
    EXPECT_EQ(aboutToShow(), true);
    const auto open = getLayout();
    ASSERT_TRUE(open);
    const std::vector<Shown> withWindow = {
        item("New Run…"),  item("New Project…"), separator(),       item("Project 1"),
        item("Project 2"), item("Project 3"),    item("Project 4"), item("Project 5"),
    };
    EXPECT_EQ(open->shown(), withWindow);

    // Without recent projects there is no separator.
    bridge.clearRecents();
    EXPECT_EQ(aboutToShow(), true);
    const auto empty = getLayout();
    ASSERT_TRUE(empty);
    // The outer parentheses keep the macro from splitting its argument at the comma between the
    // braces.
    EXPECT_EQ(empty->shown(), (std::vector<Shown>{item("New Run…"), item("New Project…")}));
}

TEST_F(DockMenuTest, LifetimeUnexportsAndSurvivesAMissingOrClosedBus) {
    // No session bus: nothing exported, a warning, and the menu still answers calls.
    {
        DockMenu detached(nullptr, builder());
        EXPECT_FALSE(detached.exported());
        // Removes a row so that refresh() has a change to report; with the same rows it would not
        // prove anything.
        rows_.pop_back();
        EXPECT_TRUE(detached.refresh());
        const auto warnings = takeWarnings();
        // Exactly one: the refresh without a bus adds no warning of its own.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("no session bus"), std::string::npos) << warnings[0];
    }

    exportMenu();
    ASSERT_TRUE(getLayout());
    menu_.reset();
    EXPECT_FALSE(callMenu("GetLayout",
                          g_variant_new("(ii^as)", 0, -1, const_cast<const char**>(namesArray({}))))
                     .error.empty());
    // rfind from position 0 returns 0 only if the text starts with "error ", which is how
    // property() marks a failed read.
    EXPECT_EQ(property(DockMenu::kItemPath, kItemInterface, "Id").rfind("error ", 0), 0u);

    // The same connection can carry a new menu once the old one is gone.
    exportMenu();
    ASSERT_TRUE(getLayout());

    // The bus connection closes under a live menu: changes and destruction still work.
    GDBusConnection* closing = connect();
    ASSERT_NE(closing, nullptr);
    // Uses a connection of its own, so closing it leaves service_ and client_ working for the
    // teardown.
    auto onClosing = std::make_unique<DockMenu>(closing, builder());
    g_dbus_connection_close_sync(closing, nullptr, nullptr);
    g_object_unref(closing);
    rows_.pop_back();
    EXPECT_TRUE(onClosing->refresh());
    onClosing.reset();
    // Runs whatever the closed connection still had queued, now that the menu is gone. A warning
    // raised by it would fail the test in TearDown.
    drainMainContext();
}

}  // namespace
}  // namespace halcyra

/*
 * Runs a real GTK application on the test's own thread and lets the test act on it from inside the
 * main loop. The constructor isolates the user folders, sets up a recording exit gate and builds a
 * launch environment; makeApp wires these and the fixture's fakes into an application, and run
 * enters its loop, where an idle callback executes the steps. Because the steps occupy the loop's
 * thread, the helpers wait through waitUntil, which iterates the default main context so that the
 * application keeps working. The application receives raw pointers into the fixture, so the
 * fixture must outlive it.
 */
#include "gui/shell/ShellHarness.h"

#include <unistd.h>
#include <asio/use_future.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/GtkCallbacks.h"
#include "core/platform/Bundle.h"
#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"
#include "support/SupervisorFixture.h"

namespace halcyra::test {
namespace {

// One home per test process, set before GTK, GLib or WebKit read their folders, so
// that nothing a test does reaches the real user's settings, caches or data.
void isolateUserFolders() {
    static std::once_flag once;
    static std::unique_ptr<TempDir> folder;
    // GLib caches the user folders when they are first asked for, so changing them for each test
    // would have no effect. The folder is static for the same reason: its path stays in use until
    // the process ends.
    std::call_once(once, [] {
        folder = std::make_unique<TempDir>("halcyra-shell-home-");
        const auto home = folder->path() / "home";
        std::filesystem::create_directories(home / ".config");
        g_setenv("HOME", home.c_str(), TRUE);
        g_setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), TRUE);
        g_setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), TRUE);
        g_setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), TRUE);
        g_setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), TRUE);
        // No dconf here: settings stay in memory.
        g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    });
}

struct Steps {
    // Both pointers refer to things that outlive the loop: run() keeps this struct on its stack
    // and blocks in the application's run until the loop has ended.
    const std::function<void()>* steps;
    GApplication* app;
    bool started = false;
};

// GLib calls this from C code, which an exception must not unwind through. Anything thrown by the
// steps therefore becomes a test failure here, and the quit below still happens.
gboolean runSteps(gpointer data) noexcept {
    auto* state = static_cast<Steps*>(data);
    try {
        (*state->steps)();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "a step threw: " << error.what();
    } catch (...) {
        ADD_FAILURE() << "a step threw";
    }
    // Ends the run also when a step failed before asking the application to quit; a
    // quit already under way is not disturbed by asking again.
    g_application_quit(state->app);
    return G_SOURCE_REMOVE;
}

// An application can be activated more than once; the flag makes sure the steps are queued only
// the first time. They go through an idle source so that they start from the loop itself, not
// nested inside the signal's emission.
void activated(GApplication*, gpointer data) noexcept {
    auto* state = static_cast<Steps*>(data);
    if (state->started) return;
    state->started = true;
    g_idle_add(runSteps, state);
}

}  // namespace

ShellHarness::ShellHarness() {
    isolateUserFolders();
    // Bind the process main thread to the test's thread before anything posts to it.
    processMainThread();
    // The gate's callback holds its own share of the record, because the gate outlives the fixture
    // and may still report an exit after the test object is gone.
    auto exits = exits_;
    gate_ = new ExitGate(
        [](UniqueFunction task) { processMainThread().post(std::move(task)); },
        [](ExitGate::Duration delay, UniqueFunction task) {
            // The timer is captured by its own handler, which keeps it alive until it fires;
            // without that it would be destroyed on leaving this lambda and the wait cancelled at
            // once. The task runs whatever the error code says.
            auto timer = std::make_shared<asio::steady_timer>(sharedPool().context(), delay);
            timer->async_wait(
                [timer, task = std::move(task)](const std::error_code&) mutable { task(); });
        },
        std::chrono::seconds(2),
        [exits](int status) {
            // The requested exit is only recorded, so the test process goes on and a test can look
            // at the statuses.
            std::lock_guard lock(exits->mutex);
            exits->statuses.push_back(status);
        });
    configure();
}

// This body runs before the members are destroyed, so the children are ended while the registry
// and the home folder still exist.
ShellHarness::~ShellHarness() {
    // Whatever a test left running goes now.
    registry_.terminateAllNow(1.0);
}

void ShellHarness::configure(const std::map<std::string, std::string>& extra) {
    // The port is picked once and kept, so a test that calls configure() again with other extras
    // stays on the same port.
    if (port_ == 0) port_ = freePortForTest();
    EnvironmentMap environment = processEnvironment().snapshot();
    environment["HALCYRA_HOME"] = dataFolder().string();
    environment["HALCYRA_RESOURCES"] = bundleResources().string();
    environment["HALCYRA_PORT"] = std::to_string(port_);
    // Applied last, so an extra wins over the defaults above. Passing HALCYRA_PORT as "9000"
    // launches with 9000, while port_ still holds the free port picked earlier.
    for (const auto& [name, value] : extra) environment[name] = value;
    launch_ = std::make_unique<LaunchEnvironment>(environment, true);
    // Built from the environment that launch_ holds, not from the local map, so launch_ has to be
    // replaced first.
    paths_ = std::make_unique<Paths>(launch_->environment, std::nullopt);
}

std::unique_ptr<HalcyraApp> ShellHarness::makeApp(std::optional<bool> unique) {
    // The resources folder lies two levels below the bundle, so Halcyra.app/Contents/Resources
    // leads back to Halcyra.app. It is static because a pointer to it is handed out below.
    static const AppBundle bundle(bundleResources().parent_path().parent_path());
    HalcyraApp::Options options;
    options.unique = unique;
    // The members are read when the application asks for its services, not when makeApp returns. A
    // later configure() replaces launch_ and would leave an application that already has its
    // services with a dangling pointer.
    options.services = [this] {
        return AppDelegate::Services{.paths = *paths_,
                                     .mainThread = &processMainThread(),
                                     .launch = launch_.get(),
                                     .processEnvironment = &processEnvironment_,
                                     .defaults = &defaults_,
                                     .registry = &registry_,
                                     .exitGate = gate_,
                                     .bundle = &bundle,
                                     .pool = &sharedPool().context()};
    };
    // The hooks look up the fixture's member at the time of the call, so a test may set one after
    // makeApp as long as the call has not happened yet. An unset hook is skipped, since calling an
    // empty std::function throws.
    options.adjustContent = [this](ContentView::Options& content) {
        if (adjustContent_) adjustContent_(content);
    };
    options.extensionDirectory = bundleResources() / "webext";
    options.adjustBridge = [this](MenuBridge::Services& services) {
        if (adjustBridge_) adjustBridge_(services);
    };
    options.adjustDiagnostics = [this](DiagnosticsExport::Services& services) {
        if (adjustDiagnostics_) adjustDiagnostics_(services);
    };
    options.adjustUpdater = [this](Updater::Services& services) {
        if (adjustUpdater_) adjustUpdater_(services);
    };
    return std::make_unique<HalcyraApp>(std::move(options));
}

int ShellHarness::run(HalcyraApp& app, const std::function<void()>& steps) {
    Steps state{&steps, G_APPLICATION(app.application())};
    // Connected to run after the application's own activate handling, so that its work for the
    // activation is done before the steps are queued.
    const gulong handler =
        g_signal_connect_after(app.application(), "activate", G_CALLBACK(activated), &state);
    std::string name = "halcyra-gui-tests";
    char* argv[] = {name.data(), nullptr};
    const int status = app.run(1, argv);
    // The handler's data is the local state, so it must not stay connected once this function
    // returns.
    g_signal_handler_disconnect(app.application(), handler);
    // Without this check, a test whose steps were never queued would pass without having tested
    // anything.
    EXPECT_TRUE(state.started) << "the application was never activated";
    return status;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. Iteration does not block: when nothing is pending it sleeps 5 ms and looks again,
// which also notices changes made by other threads that do not wake the loop.
bool ShellHarness::waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

std::vector<std::string> ShellHarness::appLogTexts() const {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$)");
    std::vector<std::string> texts;
    std::istringstream in(readFile(logs() / "app.log"));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // A line without a stamp is kept whole, so continuation lines of a longer message are not
        // lost.
        texts.push_back(std::regex_match(line, match, stamp) ? std::string(match[1]) : line);
    }
    return texts;
}

// Compares whole lines: "ready" does not match a line reading "server ready". The file is read
// anew on every call, so this can serve as a waitUntil condition.
bool ShellHarness::appLogHas(const std::string& text) const {
    for (const auto& line : appLogTexts()) {
        if (line == text) return true;
    }
    return false;
}

std::filesystem::path ShellHarness::writeServerScript(const std::string& name,
                                                      const std::string& body) {
    const auto file = home_.path() / name;
    writeFile(file, body);
    return file;
}

GtkWindow* ShellHarness::mainWindow(HalcyraApp& app) const {
    auto windows = app.windows(HalcyraApp::mainWindowId);
    return windows.empty() ? nullptr : windows.front();
}

ContentView* ShellHarness::content(HalcyraApp& app) const {
    GtkWindow* window = mainWindow(app);
    if (window == nullptr) return nullptr;
    GtkWidget* child = gtk_window_get_child(window);
    return child != nullptr ? ContentView::from(child) : nullptr;
}

std::optional<std::string> ShellHarness::labelText(GtkWindow* window, const char* name) const {
    if (!isShown(window, name)) return std::nullopt;
    GtkWidget* label = findWidgetNamed(GTK_WIDGET(window), name);
    if (!GTK_IS_LABEL(label)) return std::nullopt;
    return std::string(gtk_label_get_text(GTK_LABEL(label)));
}

bool ShellHarness::isShown(GtkWindow* window, const char* name) const {
    GtkWidget* widget = findWidgetNamed(GTK_WIDGET(window), name);
    if (widget == nullptr) return false;
    // A widget's visible flag says nothing about its parents, so a visible label inside a hidden
    // box is found only by climbing up to the window.
    for (GtkWidget* w = widget; w != nullptr; w = gtk_widget_get_parent(w)) {
        if (!gtk_widget_get_visible(w)) return false;
    }
    return true;
}

void ShellHarness::stopSupervisor(HalcyraApp& app) {
    if (app.delegate() == nullptr || !app.delegate()->supervisor()) return;
    auto done = app.delegate()->supervisor()->stop(std::chrono::seconds(1), asio::use_future);
    // The future is polled without blocking, so the main loop keeps running for whatever the stop
    // needs from it.
    waitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

GdkTexture* renderWidget(GtkWidget* widget) {
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    if (width <= 0 || height <= 0) return nullptr;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    // This consumes the snapshot, so only the node is left to release; the node is null when
    // nothing was drawn.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    g_object_unref(paintable);
    if (node == nullptr) return nullptr;
    const graphene_rect_t bounds =
        GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(
        gtk_native_get_renderer(gtk_widget_get_native(widget)), node, &bounds);
    gsk_render_node_unref(node);
    return texture;
}

bool saveWindowPng(GtkWindow* window, const std::filesystem::path& file) {
    // A window just presented may not have been given its size yet on a busy machine,
    // and the paintable shows the window's last frame, which GTK drops as soon as
    // anything in it asks to be drawn again (a spinner, a page view drawing under the
    // boot screen) until the next frame: both are waited for.
    GdkTexture* texture = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((texture = renderWidget(GTK_WIDGET(window))) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        // The blocking iteration sleeps until some source is ready, such as the one that draws the
        // next frame, instead of spinning.
        g_main_context_iteration(nullptr, TRUE);
    }
    if (texture == nullptr) return false;
    std::filesystem::create_directories(file.parent_path());
    const bool saved = gdk_texture_save_to_png(texture, file.c_str());
    g_object_unref(texture);
    return saved;
}

WebKitWebView* ShellHarness::waitForPage(HalcyraApp& app) {
    // Shown: its screen is chosen and the boot screen has given way to it.
    EXPECT_TRUE(waitUntil([&] { return content(app)->pageShown(); }));
    WebKitWebView* view = content(app)->webView();
    EXPECT_NE(view, nullptr);
    // The expectations above do not end the function, so the view may be null here; the condition
    // then stays false until the limit instead of passing null to WebKit.
    EXPECT_TRUE(waitUntil([&] { return view != nullptr && !webkit_web_view_is_loading(view); }));
    return view;
}

std::string ShellHarness::runInPage(WebKitWebView* view, const std::string& script) {
    // The inner async function lets the script use await and return, and awaiting it inside the
    // try also catches rejected promises. A script of "return 1 + 1;" yields the text 2, and a
    // returned string keeps its JSON quotes.
    const std::string body = "try { return JSON.stringify(await (async () => {" + script +
                             "})()); } catch (e) { return JSON.stringify({error: e.message}); }";
    struct Result {
        bool done = false;
        std::string text;
    } result;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), res, &error);
            if (value != nullptr) {
                gchar* text = jsc_value_to_string(value);
                out->text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                // Reached when WebKit could not deliver a value at all; the text is then plain
                // words, not JSON.
                out->text = std::string("script failed: ") + error->message;
                g_error_free(error);
            }
            out->done = true;
        },
        &result);
    EXPECT_TRUE(waitUntil([&] { return result.done; }));
    return result.text;
}

}  // namespace halcyra::test

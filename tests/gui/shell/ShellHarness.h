#pragma once

// Runs the real application (HalcyraApp, its delegate, windows and views) inside a
// GUI test: a data folder of the test's own, the assembled bundle's stand-in web
// application, a child registry and an exit gate of the test's own. The test's steps
// run inside GTK's main loop after the first activation; while they wait they iterate
// that loop themselves.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/HalcyraApp.h"
#include "core/platform/testing/FakeProcessEnvironment.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "core/supervision/ChildRegistry.h"
#include "core/supervision/ExitGate.h"
#include "core/supervision/LaunchEnvironment.h"
#include "support/TempDir.h"

namespace halcyra::test {

// Exits the test's exit gate asked for, from whichever thread asked.
struct RecordedExits {
    std::mutex mutex;
    std::vector<int> statuses;
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return statuses;
    }
};

class ShellHarness : public ::testing::Test {
protected:
    ShellHarness();
    ~ShellHarness() override;

    // The shell's launch environment: the test's data folder (HALCYRA_HOME), the
    // bundle's resources, a free port (HALCYRA_PORT) and `extra`, over the test
    // process's own environment; developer overrides are honoured.
    void configure(const std::map<std::string, std::string>& extra = {});
    // A new application over that environment (configure() first). `unique` none: as
    // the session bus allows.
    std::unique_ptr<HalcyraApp> makeApp(std::optional<bool> unique = false);

    // Runs the application until it has terminated; `steps` run once, inside the main
    // loop, after the first activation. When they return and the application has not
    // been told to quit, it is quit directly (a failed step must not hang the test).
    int run(HalcyraApp& app, const std::function<void()>& steps);

    // Iterates the main context until the condition holds; false after the limit.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

    // The main window's page view once the window shows the page (the boot screen has
    // given way to it) and it has finished loading;
    // null (with a failure recorded) when that does not happen.
    WebKitWebView* waitForPage(HalcyraApp& app);

    // Runs `script` (an async function body) in the page of `view` and returns what it
    // returned as JSON text; an exception comes back as {"error": message}.
    std::string runInPage(WebKitWebView* view, const std::string& script);

    // app.log's lines without their time stamps.
    std::vector<std::string> appLogTexts() const;
    bool appLogHas(const std::string& text) const;
    std::filesystem::path logs() const { return home_.path() / "data/logs"; }
    std::filesystem::path dataFolder() const { return home_.path() / "data"; }
    // A script for HALCYRA_WEB_SERVER_JS with the given JavaScript body.
    std::filesystem::path writeServerScript(const std::string& name, const std::string& body);

    // The main window and its content.
    GtkWindow* mainWindow(HalcyraApp& app) const;
    ContentView* content(HalcyraApp& app) const;
    // The text of the label named `name` in `window`; none when there is no such
    // visible label.
    std::optional<std::string> labelText(GtkWindow* window, const char* name) const;
    // Whether the widget named `name` and all its ancestors are visible.
    bool isShown(GtkWindow* window, const char* name) const;

    // Stops the delegate's current supervisor and waits for the stop.
    void stopSupervisor(HalcyraApp& app);

    TempDir home_{"halcyra-shell-"};
    int port_ = 0;
    std::unique_ptr<LaunchEnvironment> launch_;
    std::unique_ptr<Paths> paths_;
    testing::FakeProcessEnvironment processEnvironment_;
    testing::FakeUserDefaults defaults_;
    ChildRegistry registry_;
    std::shared_ptr<RecordedExits> exits_ = std::make_shared<RecordedExits>();
    // Never destroyed: its watchdog timers may fire after the test.
    ExitGate* gate_;
    std::function<void(ContentView::Options&)> adjustContent_;
    std::function<void(MenuBridge::Services&)> adjustBridge_;
    std::function<void(DiagnosticsExport::Services&)> adjustDiagnostics_;
    std::function<void(Updater::Services&)> adjustUpdater_;
};

// What `widget` shows in its native's last frame, rendered into a texture (the caller
// owns it); nullptr while it has no size or its native has no frame.
GdkTexture* renderWidget(GtkWidget* widget);

// Renders `window` as it is now into a PNG file; false when it could not.
bool saveWindowPng(GtkWindow* window, const std::filesystem::path& file);

}  // namespace halcyra::test

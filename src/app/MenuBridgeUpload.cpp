// The build upload, started from the menu or by the page: the page names the open
// project's platforms, the person chooses a file, the shell sends it and tells the
// page how it went.
#include <gtk/gtk.h>

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/Alerts.h"
#include "app/MainThreadTask.h"
#include "app/MenuBridge.h"
#include "app/MenuBridgeRecord.h"
#include "app/OpenPanels.h"
#include "app/WeakWindow.h"
#include "core/menu/BuildFile.h"
#include "core/menu/BuildTarget.h"
#include "core/menu/BuildUploader.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// The leading slash makes this an absolute path, so resolving it against a page address keeps only
// the scheme and authority of that address.
constexpr char kUploadPath[] = "/api/builds/upload";

// Finds the window that currently holds the view. The result is null for a null view, for a view
// outside any widget tree and for a root that is not a window.
GtkWindow* windowOf(WebKitWebView* view) {
    if (view == nullptr) return nullptr;
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
    return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Puts the separator between parts only: "A" and "B" with " or " give "A or B", and an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

std::string describe(const BuildTarget& target) {
    return target.label + " (" + BuildFile::kindName(target.kind) + ")";
}

// The upload address: the upload path on the page's own server.
std::optional<Url> uploadAddress(const Url& appURL) {
    gchar* resolved = g_uri_resolve_relative(appURL.absoluteString().c_str(), kUploadPath,
                                             G_URI_FLAGS_NONE, nullptr);
    if (resolved == nullptr) return std::nullopt;
    auto address = Url::parse(resolved);
    g_free(resolved);
    return address;
}

// Sets `uploading` back on every way out of a run, unless the bridge is gone.
class UploadingFlag {
public:
    UploadingFlag(MenuBridge& bridge, std::weak_ptr<bool> alive)
        : bridge_(bridge), alive_(std::move(alive)) {}
    // The flow's frame can be destroyed after the bridge, so the weak pointer is checked before
    // the reference is touched.
    ~UploadingFlag() {
        if (!alive_.expired()) bridge_.uploading.set(false);
    }
    UploadingFlag(const UploadingFlag&) = delete;
    UploadingFlag& operator=(const UploadingFlag&) = delete;

private:
    MenuBridge& bridge_;
    std::weak_ptr<bool> alive_;
};

}  // namespace

// A beep service, when set, replaces the display's own sound. With neither a service nor a default
// display, nothing happens.
void MenuBridge::beep() const {
    if (services_.beep) return services_.beep();
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
}

// Starts one run at a time. It beeps instead when a run is in progress, or when the current page
// is missing, finalized or has no open project.
void MenuBridge::uploadBuild() {
    affinity_.assertOwnerThread();
    if (uploading.get()) return beep();
    // A shared copy keeps the record alive for the whole run, even if current_ moves on to another
    // page.
    const std::shared_ptr<Registered> record = current_;
    if (!record || record->live() == nullptr || !record->state || !record->state->project) {
        return beep();
    }
    std::string projectName = record->state->project->name;
    // Set before the task starts, so a second start in the same turn already beeps.
    uploading.set(true);
    // An awaitable does not run its body until it is spawned, so the flow sets up its guard only
    // later and clears the flag when it ends.
    auto flow = uploadFlow(alive_, record, std::move(projectName));
    spawnOnMainThread(std::move(flow), "uploading a build");
}

// Runs the steps in order: ask for platforms, choose a file, match it to a platform, announce the
// start, send, report. The bridge may be destroyed during any wait, so after each co_await `alive`
// is checked before a member is used again. Paths that return straight after an alert need no
// check, because the guard makes its own.
asio::awaitable<void> MenuBridge::uploadFlow(std::weak_ptr<bool> alive,
                                             std::shared_ptr<Registered> record,
                                             std::string projectName) {
    // The task may first run after the bridge is gone.
    if (alive.expired()) co_return;
    const UploadingFlag flag(*this, alive);
    // Everything below talks to this page and window, even if another window
    // becomes current meanwhile.
    const WeakWindow window(windowOf(record->live()));

    // The page's answer, on this task's executor; the bridge going away drops the
    // waiting task.
    const auto askPage = [this, &record](PageCommand command) {
        // Turns the callback form of callPage into something that can be awaited. The command goes
        // out only at the co_await, and the captured references stay valid until then because they
        // refer to the coroutine's frame.
        return asio::async_initiate<decltype(asio::use_awaitable),
                                    void(std::optional<nlohmann::json>)>(
            [this, &record](auto handler, PageCommand cmd) {
                callPage(cmd, record->live(),
                         Alerts::completingOn<std::optional<nlohmann::json>>(std::move(handler)));
            },
            asio::use_awaitable, std::move(command));
    };
    // Sends a command without waiting for the page's answer, which suits the final reports.
    const auto tell = [this, &record](PageCommand command) { callPage(command, record->live()); };
    const auto alert = [&window](std::string message, std::string informative,
                                 std::vector<std::string> buttons) {
        Alert content =
            Alerts::alert(std::move(message), std::move(informative), std::move(buttons));
        return Alerts::asyncPresent(std::move(content), window.get(), asio::use_awaitable);
    };

    auto asking = askPage(PageCommand{{"command", "buildTargets"}});
    const std::optional<nlohmann::json> answer = co_await std::move(asking);
    if (alive.expired()) co_return;
    const BuildTarget::List listed = BuildTarget::list(answer);
    if (listed.error) {
        auto shown = alert("Could not upload a build", *listed.error, {"OK"});
        co_await std::move(shown);
        co_return;
    }

    // Collects each kind once, in the page's order, and skips kinds that have no known build file
    // extension. With ios and android known, ios, android, ios becomes ios, android.
    std::vector<std::string> kinds;
    for (const auto& target : listed.targets) {
        if (BuildFile::extensions.contains(target.kind) &&
            std::find(kinds.begin(), kinds.end(), target.kind) == kinds.end()) {
            kinds.push_back(target.kind);
        }
    }
    if (kinds.empty()) {
        auto shown = alert(projectName + " has no iOS, Android or desktop platform",
                           "A build is uploaded to one of the project's app platforms. Add one "
                           "in the project's Platforms settings first.",
                           {"Open Platforms", "Cancel"});
        const int response = co_await std::move(shown);
        if (alive.expired()) co_return;
        // The page is sent to its platform settings only if the person agreed and the page
        // supplied a path for them.
        if (response == Alerts::firstButtonResponse && listed.platformsPath) {
            load(*listed.platformsPath, record);
        }
        co_return;
    }

    auto choosing =
        OpenPanels::asyncChooseBuild(window.get(), kinds, projectName, asio::use_awaitable);
    const std::optional<fs::path> chosen = co_await std::move(choosing);
    // Cancelling the panel ends the run quietly: the page has not yet been told of any upload.
    if (alive.expired() || !chosen) co_return;
    // A folder chosen as one item (an application bundle) may come with a final "/".
    const std::string fileName = chosen->has_filename() ? chosen->filename().string()
                                                        : chosen->parent_path().filename().string();

    BuildTarget target;
    // The match has three outcomes: no fitting platform, exactly one, or several among which the
    // person must choose.
    const BuildFile::Match match = BuildFile::match(fileName, listed.targets);
    if (const auto* none = std::get_if<NoBuildTarget>(&match)) {
        std::vector<std::string> names;
        for (const auto& kind : none->kinds) names.push_back(BuildFile::kindName(kind));
        const std::string wanted = joined(names, " or ");
        auto shown = alert(
            projectName + " has no " + wanted + " platform",
            fileName + " is a build for " + wanted + ". Add that platform to the project first.",
            {"OK"});
        co_await std::move(shown);
        co_return;
    }
    if (const auto* one = std::get_if<BuildTarget>(&match)) {
        target = *one;
    } else {
        // This reference points into `match`, which lives in the coroutine frame, so it stays
        // valid while the question is open.
        const auto& fitting = std::get<SeveralBuildTargets>(match).targets;
        std::vector<std::string> options;
        // Options keep the order of `fitting`, so the chosen index leads straight back to its
        // platform.
        for (const auto& candidate : fitting) options.push_back(describe(candidate));
        auto picking = Alerts::asyncChoose("Which platform is " + fileName + " for?",
                                           std::move(options), window.get(), asio::use_awaitable);
        const std::optional<std::size_t> index = co_await std::move(picking);
        if (alive.expired() || !index || *index >= fitting.size()) co_return;
        target = fitting[*index];
    }
    const std::string description = describe(target);

    auto starting = askPage(PageCommand{{"command", "buildUpload"},
                                        {"phase", "started"},
                                        {"file", fileName},
                                        {"target", description}});
    // Waits until the page has answered the "started" command before sending the file. What it
    // answers is not used.
    co_await std::move(starting);
    if (alive.expired()) co_return;

    // Stays empty on success; otherwise it holds the sentence that is logged and shown to the
    // page.
    std::optional<std::string> failure;
    if (const auto address = uploadAddress(record->appURL); !address) {
        failure = "The page's address has no upload address.";
    } else if (services_.upload) {
        // An upload service, when set, takes the place of BuildUploader. Its callback delivers the
        // same optional failure text, so both branches end alike.
        auto sending =
            asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
                [this](auto handler, fs::path file, std::string id, Url to) {
                    services_.upload(
                        file, id, to,
                        Alerts::completingOn<std::optional<std::string>>(std::move(handler)));
                },
                asio::use_awaitable, *chosen, target.id, *address);
        failure = co_await std::move(sending);
    } else {
        auto sending =
            BuildUploader::asyncUpload(*chosen, target.id, *address, asio::use_awaitable);
        failure = co_await std::move(sending);
    }
    if (alive.expired()) co_return;

    if (!failure) {
        tell(PageCommand{{"command", "buildUpload"},
                         {"phase", "done"},
                         {"file", fileName},
                         {"target", description}});
    } else {
        log("menu: upload of " + fileName + " failed: " + *failure);
        // The failed phase carries the error text where the other phases carry the target.
        tell(PageCommand{{"command", "buildUpload"},
                         {"phase", "failed"},
                         {"file", fileName},
                         {"error", *failure}});
    }
}

}  // namespace halcyra

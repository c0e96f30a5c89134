/*
 * Decides at launch whether the bundle should move to an Applications folder, asks the person, and
 * carries the move out. offerIfNeeded runs prepare, which fills in missing services and either
 * ends the check or returns an Offer; offer then asks, calls move, and on success relaunches from
 * the copy and terminates this process. A refusal and a failed move both end with the location
 * notice set and the answer false. move reports trouble by throwing Failure, which offer catches
 * and shows.
 */
#include "app/LocationMover.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/xattr.h>

#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "app/Alerts.h"
#include "core/base/Relaunch.h"
#include "core/platform/Bundle.h"
#include "core/platform/UserAccount.h"
#include "core/supervision/CommandRunner.h"
#include "core/supervision/Spawn.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kAppName[] = "Halcyra.app";
constexpr char kOriginAttribute[] = "user.xdg.origin.url";

// Text of whitespace alone gives an empty string, which is how move notices that the tool printed
// no usable error.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> trashWithGio(const fs::path& item) {
    GFile* file = g_file_new_for_path(item.c_str());
    GError* error = nullptr;
    const bool trashed = g_file_trash(file, nullptr, &error) != 0;
    g_object_unref(file);
    if (trashed) return std::nullopt;
    std::string reason = error != nullptr ? error->message : "the item could not be trashed";
    if (error != nullptr) g_error_free(error);
    // The reason is shown as a sentence, and offer puts another one straight after it: "Permission
    // denied" becomes "Permission denied."
    if (!reason.empty() && reason.back() != '.') reason += '.';
    return reason;
}

// Any process whose executable lies in that bundle: the counterpart of a running
// application whose bundle is the destination.
bool runningFrom(const fs::path& bundle) {
    std::error_code error;
    // The kernel reports an executable by its resolved path, so links in the bundle's path are
    // resolved before comparing. The weak form also accepts a destination that does not exist yet.
    const fs::path inside = fs::weakly_canonical(bundle, error) / "Contents";
    const std::string prefix = inside.string() + "/";
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // In /proc only the all-digit names are processes; entries such as "meminfo" are passed
        // over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end during the scan, and another user's link may be unreadable. Keeping
        // that error apart from the loop's own lets the scan go on to the next process.
        std::error_code ignored;
        const fs::path exe = fs::read_symlink(it->path() / "exe", ignored);
        if (!ignored && exe.string().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// The download-origin mark, removed from everything in the copy; failures are of no
// consequence for the copy.
void clearOriginMarks(const fs::path& root) {
    ::lremovexattr(root.c_str(), kOriginAttribute);
    // lremovexattr acts on a link itself and not on its target, so a link in the copy does not
    // lead to changes outside it. An error in the walk only ends the walk.
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        ::lremovexattr(it->path().c_str(), kOriginAttribute);
    }
}

// A folder as the person knows it: "~/Applications" for the one in their home folder.
std::string shownPath(const fs::path& folder, const fs::path& home) {
    const std::string text = folder.string();
    const std::string prefix = home.string() + "/";
    // With home "/home/me", "/home/me/Applications" shows as "~/Applications". An empty home would
    // make the prefix "/" and turn any absolute path into a "~/" one.
    if (!home.empty() && home != "/" && text.starts_with(prefix)) {
        return "~/" + text.substr(prefix.size());
    }
    return text;
}

void relaunch(const fs::path& copy, pid_t waitFor, const LocationMover::Log& log) {
    if (const auto failure = relaunchWhenGone(copy, waitFor)) {
        log("launch location: could not reopen " + copy.string() + ": " + *failure);
    } else {
        log("launch location: reopening from " + copy.string());
    }
}

// Copies the bundle into place and removes what should go; throws Failure.
asio::awaitable<void> move(const fs::path& source, const fs::path& destination,
                           LaunchLocationProblem problem, const LocationMover::Log& log,
                           const LocationMover::Services& services) {
    const std::string parent = destination.parent_path().string();
    // Checked before anything on disk changes, because a bundle already at the destination is
    // about to be trashed.
    if (services.isRunningAt && services.isRunningAt(destination)) {
        throw LocationMover::Failure{"A Halcyra in " + parent + " is open. Quit it first."};
    }
    std::error_code error;
    fs::create_directories(destination.parent_path(), error);
    if (error) {
        throw LocationMover::Failure{"Could not create " + parent + ": " +
                                     systemErrorSentence(error.value())};
    }
    // symlink_status looks at the entry itself, so a dangling link counts as occupied too. The
    // name has to be free before copying: given an existing folder, cp would put the bundle inside
    // it instead of at that name.
    if (fs::symlink_status(destination, error).type() != fs::file_type::not_found) {
        log("launch location: moving the Halcyra already in " + destination.string() +
            " to the Trash");
        if (auto failure = services.trash(destination)) throw LocationMover::Failure{*failure};
    }
    log("launch location: copying " + source.string() + " to " + destination.string());
    // -a copies folders recursively and keeps modes, times and links; -- ends the options, so a
    // path that starts with a dash is still read as a path.
    std::vector<std::string> arguments{"-a", "--", source.string(), destination.string()};
    auto copying = CommandRunner::run(services.copyTool, std::move(arguments), std::nullopt,
                                      std::nullopt, 600s, asio::use_awaitable);
    const CommandResult copied = co_await std::move(copying);
    if (!copied.succeeded()) {
        // A half-written bundle must not stay where it could be taken for a complete one. The
        // result of the removal is not looked at, so the person hears about the copying failure.
        fs::remove_all(destination, error);
        std::string detail = trimmed(copied.stderrText());
        // With nothing on stderr, the tool's name and status take its place: cp ending with 1
        // gives "Copying failed (cp 1)."
        if (detail.empty()) {
            detail = services.copyTool.filename().string() + " " + std::to_string(copied.status);
        }
        throw LocationMover::Failure{"Copying failed (" + detail + ")."};
    }
    clearOriginMarks(destination);

    // The copy is complete from here on, so no Failure is thrown below; an original that cannot be
    // trashed is only logged.
    if (!trashesOriginal(problem)) co_return;
    // Linux has no translocated copies: the person's copy is the one that runs.
    const fs::path original = source;
    // Trashing takes the entry out of its parent folder, which needs write access to that folder.
    if (!services.isWritable(original.parent_path())) co_return;
    if (auto failure = services.trash(original)) {
        log("launch location: left " + original.string() + " in place: " + *failure);
    } else {
        log("launch location: moved " + original.string() + " to the Trash");
    }
}

}  // namespace

LocationMover::Services LocationMover::Services::live() {
    Services services;
    if (auto bundle = mainBundle().bundlePath()) services.bundle = *bundle;
    services.home = userHomeDirectory();
    // The application of this moment, held: without a session bus the shell stops
    // being GTK's default application once its delegate exists (HalcyraApp).
    std::shared_ptr<GApplication> app;
    if (GApplication* current = g_application_get_default()) {
        // The closures below share this one reference, and g_object_unref runs when the last copy
        // of them is gone.
        app.reset(G_APPLICATION(g_object_ref(current)), g_object_unref);
    }
    services.activate = [app] {
        if (!app) return;
        if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(app.get()))) {
            gtk_window_present(window);
        }
    };
    services.window = [app]() -> GtkWindow* {
        if (!app) return nullptr;
        auto* application = GTK_APPLICATION(app.get());
        if (GtkWindow* active = gtk_application_get_active_window(application)) return active;
        // None active yet (the window manager has still to focus one): the oldest
        // window, the main window made at activation (GTK lists the newest first).
        GList* windows = gtk_application_get_windows(application);
        return windows != nullptr ? GTK_WINDOW(g_list_last(windows)->data) : nullptr;
    };
    services.terminate = [app] {
        if (app) g_action_group_activate_action(G_ACTION_GROUP(app.get()), "quit", nullptr);
    };
    return services;
}

std::optional<LocationMover::Offer> LocationMover::prepare(AppState& state, const Log& log,
                                                           const UserDefaults& defaults,
                                                           Services& services) {
    // Only empty members are filled in, so a caller's replacements stay. The caller's object is
    // changed in place because offer needs the same functions afterwards.
    if (!services.locate) services.locate = &LaunchLocation::current;
    if (!services.isWritable) services.isWritable = &LaunchLocation::defaultIsWritable;
    if (!services.isRunningAt) services.isRunningAt = &runningFrom;
    if (!services.trash) services.trash = &trashWithGio;

    if (!services.bundle) return std::nullopt;
    const fs::path bundle = *services.bundle;
    const auto problem = services.locate(bundle, services.home);
    if (!problem) return std::nullopt;
    log("launch location: " + std::string(rawValue(*problem)) + " (" + bundle.string() + ")");

    const bool quarantined = LaunchLocation::isQuarantined(bundle);
    const bool dontAsk = defaults.boolValue(LaunchLocation::dontAskKey);
    if (!LaunchLocation::shouldAsk(problem, quarantined, services.developerMode, dontAsk)) {
        // When nobody is asked, offer does not run, so the notice about the poor location has to
        // be set here.
        state.locationNotice.set(LaunchLocation::notice(*problem));
        return std::nullopt;
    }
    return Offer{*problem, bundle,
                 LaunchLocation::destination(kAppName, services.home, services.isWritable)};
}

// state and defaults are used by reference across suspensions and must outlive the returned
// awaitable; log and services are taken by value and live in the coroutine's frame.
asio::awaitable<bool> LocationMover::offerIfNeeded(AppState& state, Log log, UserDefaults& defaults,
                                                   Services services) {
    auto offering = prepare(state, log, defaults, services);
    if (!offering) co_return false;
    auto asking = offer(std::move(*offering), state, std::move(log), defaults, std::move(services));
    co_return co_await std::move(asking);
}

asio::awaitable<bool> LocationMover::offer(Offer offer, AppState& state, Log log,
                                           UserDefaults& defaults, Services services) {
    const LaunchLocationProblem problem = offer.problem;
    // These refer into the by-value parameter, which stays in the coroutine's frame until it
    // finishes.
    const fs::path& bundle = offer.bundle;
    const fs::path& destination = offer.destination;
    if (services.activate) services.activate();
    // Looked up anew for each alert, since the active window can change while the first alert or
    // the copying is under way.
    const auto window = [&services] { return services.window ? services.window() : nullptr; };
    Alert question = Alerts::alert(
        "Move Halcyra to " + shownPath(destination.parent_path(), services.home) + "?",
        std::string(explanation(problem)) +
            " Halcyra starts faster and opens your project files reliably from " +
            destination.parent_path().string() + ".",
        {"Move to Applications", "Not Now"});
    auto asking = Alerts::asyncPresentWithSuppression(std::move(question), "Do not ask again",
                                                      window(), asio::use_awaitable);
    const Alerts::SuppressibleAnswer answer = co_await std::move(asking);

    // Anything but the first button counts as a refusal. The do-not-ask choice is stored only
    // together with a refusal; ticking it while agreeing stores nothing.
    if (answer.response != Alerts::firstButtonResponse) {
        if (answer.suppressed) defaults.set(LaunchLocation::dontAskKey, true);
        log("launch location: kept running from " + std::string(rawValue(problem)));
        state.locationNotice.set(LaunchLocation::notice(problem));
        co_return false;
    }

    state.bootMessage.set("Moving Halcyra to Applications\u2026");
    // co_await is not allowed inside a catch handler, so the message is carried out of it and the
    // second alert is shown afterwards.
    std::optional<std::string> failure;
    try {
        auto moving = move(bundle, destination, problem, log, services);
        co_await std::move(moving);
    } catch (const Failure& error) {
        failure = error.message;
    }
    if (!failure) {
        // The relaunch has to be arranged while this process still runs; it waits for the process
        // to be gone before the copy opens.
        relaunch(destination, services.waitFor, log);
        if (services.terminate) services.terminate();
        co_return true;
    }

    state.bootMessage.set(std::nullopt);
    log("launch location: move failed: " + *failure);
    Alert failed = Alerts::alert("Halcyra could not move itself to Applications",
                                 *failure + " You can move Halcyra to " +
                                     shownPath(destination.parent_path(), services.home) +
                                     " in your file manager instead. It keeps running from here "
                                     "for now.",
                                 {});
    auto telling = Alerts::asyncPresent(std::move(failed), window(), asio::use_awaitable);
    co_await std::move(telling);
    state.locationNotice.set(LaunchLocation::notice(problem));
    co_return false;
}

}  // namespace halcyra

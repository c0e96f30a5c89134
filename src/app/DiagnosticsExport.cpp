#include "app/DiagnosticsExport.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/utsname.h>

#include <cassert>
#include <exception>
#include <system_error>
#include <utility>

#include "app/Alerts.h"
#include "app/MainThreadTask.h"
#include "app/OpenPanels.h"
#include "app/ProgressWindow.h"
#include "app/WeakWindow.h"
#include "app/Workspace.h"
#include "core/base/RandomUuid.h"
#include "core/diagnostics/DiagnosticsBundle.h"
#include "core/platform/Bundle.h"
#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"
#include "core/shell/HelpLinks.h"

namespace halcyra {

struct DiagnosticsExport::State {
    Services services;
    // Builds in progress. A count rather than a flag: two flows whose dialogs were
    // both open before either build started must not let the first to finish
    // report the other's build as over.
    int builds = 0;
};

namespace {

namespace fs = std::filesystem;
using MailDraft = DiagnosticsExport::MailDraft;
using Services = DiagnosticsExport::Services;

constexpr const char* kZipFilterName = "Zip archives";
constexpr const char* kExportButton = "Export";
constexpr const char* kReportFolderPrefix = "Halcyra Report ";
constexpr int kAttachAnswer = Alerts::firstButtonResponse;
constexpr int kWithoutAnswer = Alerts::firstButtonResponse + 1;
// A mail program started by xdg-email may run in the foreground of the tool until
// the person closes it; a tool still running after this long has handed the draft
// over.
constexpr guint kMailProgramSeconds = 15;

// --- the save dialog ------------------------------------------------------------

struct SaveSession {
    std::function<void(std::optional<fs::path>)> done;
};

void onSaveResponse(GtkNativeDialog* panel, int response, gpointer data) noexcept {
    std::unique_ptr<SaveSession> session(static_cast<SaveSession*>(data));
    guarded("Diagnostics: answering the save dialog", [&] {
        std::optional<fs::path> chosen;
        // Only an accepted dialog has an answer: after Escape it still reports the
        // name typed so far.
        if (response == GTK_RESPONSE_ACCEPT) {
            chosen = OpenPanels::chosenPath(GTK_FILE_CHOOSER(panel));
        }
        // Gone before the flow goes on, so that the progress window is not stacked
        // on it; disconnected first, as this session is freed on return.
        g_signal_handlers_disconnect_by_data(panel, session.get());
        gtk_native_dialog_destroy(panel);
        g_object_unref(panel);
        session->done(std::move(chosen));
    });
}

// The file chooser's title carries the message: it has no other line of text.
void chooseDestination(GtkWindow* parent, const std::string& fileName,
                       const std::optional<fs::path>& startFolder,
                       std::function<void(std::optional<fs::path>)> done) {
    const std::string title(DiagnosticsExport::saveMessage);
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, kExportButton, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_create_folders(chooser, TRUE);

    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, kZipFilterName);
    gtk_file_filter_add_suffix(filter, "zip");
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_filter(chooser, filter);
    g_object_unref(filter);

    // A folder that is configured but missing is left out: the chooser would only
    // open on an error.
    std::error_code error;
    if (startFolder && fs::is_directory(*startFolder, error)) {
        GFile* folder = g_file_new_for_path(startFolder->c_str());
        gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
        g_object_unref(folder);
    }
    gtk_file_chooser_set_current_name(chooser, fileName.c_str());

    // Modal in both cases: with a parent it blocks that window only, without one
    // the application's windows.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    g_signal_connect(panel, "response", G_CALLBACK(onSaveResponse),
                     new SaveSession{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

template <typename CompletionToken>
auto asyncChooseDestination(GtkWindow* parent, std::string fileName,
                            std::optional<fs::path> startFolder, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::optional<fs::path>)>(
        [](auto handler, GtkWindow* window, const std::string& name,
           const std::optional<fs::path>& start) {
            chooseDestination(window, name, start,
                              Alerts::completingOn<std::optional<fs::path>>(std::move(handler)));
        },
        token, parent, std::move(fileName), std::move(startFolder));
}

using ComposeMail = std::function<void(const MailDraft&, std::function<void(bool)>)>;

using OpenMailLink = std::function<void(const std::string&, std::function<void(bool)>)>;

template <typename CompletionToken>
auto asyncOpenMailLink(OpenMailLink open, std::string uri, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(bool)>(
        [](auto handler, const OpenMailLink& opener, const std::string& link) {
            auto done = Alerts::completingOn<bool>(std::move(handler));
            if (!opener) {
                done(false);
                return;
            }
            opener(link, std::move(done));
        },
        token, std::move(open), std::move(uri));
}

template <typename CompletionToken>
auto asyncComposeMail(ComposeMail compose, MailDraft draft, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(bool)>(
        [](auto handler, const ComposeMail& offer, const MailDraft& mail) {
            auto done = Alerts::completingOn<bool>(std::move(handler));
            if (!offer) {
                done(false);
                return;
            }
            offer(mail, std::move(done));
        },
        token, std::move(compose), std::move(draft));
}

// --- the mail program -----------------------------------------------------------

// One run of xdg-email, answered by whichever comes first: the tool's exit or the
// time limit. Both callbacks hold it.
struct MailRun {
    std::function<void(bool)> done;
    guint timer = 0;
    bool answered = false;

    void answer(bool taken) {
        if (answered) {
            return;
        }
        answered = true;
        guarded("Diagnostics: answering the mail program's run", [&] { done(taken); });
    }
};

void onMailToolExited(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<std::shared_ptr<MailRun>> run(static_cast<std::shared_ptr<MailRun>*>(data));
    auto* process = G_SUBPROCESS(source);
    GError* error = nullptr;
    const bool waited = g_subprocess_wait_finish(process, result, &error);
    if (!waited) {
        g_error_free(error);
    }
    const bool taken = waited && g_subprocess_get_successful(process);
    if (!taken) {
        g_message("Diagnostics: xdg-email did not take the report's mail");
    }
    if ((*run)->timer != 0) {
        g_source_remove(std::exchange((*run)->timer, 0U));
    }
    (*run)->answer(taken);
    g_object_unref(process);
}

gboolean onMailToolStillRunning(gpointer data) noexcept {
    auto& run = *static_cast<std::shared_ptr<MailRun>*>(data);
    run->timer = 0;
    run->answer(true);
    return G_SOURCE_REMOVE;
}

void deleteMailRun(gpointer data) noexcept {
    delete static_cast<std::shared_ptr<MailRun>*>(data);
}

}  // namespace

// Runs xdg-email from PATH with the draft as separate arguments, never through a
// shell. Its outputs go nowhere rather than into pipes: a mail program it starts
// inherits them, and a reader waiting for their end would wait for that program.
// The tool is never stopped: what it started may be the person's mail program.
void DiagnosticsExport::composeWithXdgEmail(const MailDraft& draft,
                                            std::function<void(bool)> done) {
    gchar* found = g_find_program_in_path("xdg-email");
    if (found == nullptr) {
        done(false);
        return;
    }
    const fs::path program(found);
    g_free(found);

    const std::vector<std::string> command = DiagnosticsExport::mailCommand(program, draft);
    std::vector<const gchar*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& argument : command) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
    g_subprocess_launcher_set_stdin_file_path(launcher, "/dev/null");
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (process == nullptr) {
        g_message("Diagnostics: could not start xdg-email: %s", error->message);
        g_error_free(error);
        done(false);
        return;
    }

    auto run = std::make_shared<MailRun>();
    run->done = std::move(done);
    run->timer =
        g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kMailProgramSeconds, onMailToolStillRunning,
                                   new std::shared_ptr<MailRun>(run), deleteMailRun);
    // The process's reference passes to the exit callback.
    g_subprocess_wait_async(process, nullptr, onMailToolExited, new std::shared_ptr<MailRun>(run));
}

namespace {

// --- moving the report's archive ------------------------------------------------

// Moves `from` to `to`, replacing a file there only once the whole archive is in
// place, so that a failed move loses neither. An empty folder in the way is
// removed; one with content is kept and the move fails. Across file systems (the
// temporary folder is often one of its own) the archive is copied beside the
// target under a hidden name first.
bool moveReplacing(const fs::path& from, const fs::path& to) noexcept {
    try {
        std::error_code error;
        if (fs::is_directory(fs::symlink_status(to, error))) {
            fs::remove(to, error);
        }
        fs::rename(from, to, error);
        if (!error) {
            return true;
        }
        if (error != std::errc::cross_device_link) {
            g_message("Diagnostics: could not move the archive: %s", error.message().c_str());
            return false;
        }
        const fs::path partial = to.parent_path() / ("." + to.filename().string() + ".partial");
        fs::copy_file(from, partial, fs::copy_options::overwrite_existing, error);
        if (!error) {
            fs::rename(partial, to, error);
        }
        if (error) {
            g_message("Diagnostics: could not move the archive: %s", error.message().c_str());
            std::error_code ignored;
            fs::remove(partial, ignored);
            return false;
        }
        // The archive is where it belongs; a copy left behind only takes space.
        fs::remove(from, error);
        return true;
    } catch (...) {
        return false;
    }
}

// --- the flows ------------------------------------------------------------------

// Counts a build from its start until the flow's last word about it.
class BuildCount {
public:
    explicit BuildCount(DiagnosticsExport::State& state) : state_(state) { ++state_.builds; }
    ~BuildCount() { --state_.builds; }
    BuildCount(const BuildCount&) = delete;
    BuildCount& operator=(const BuildCount&) = delete;

private:
    DiagnosticsExport::State& state_;
};

// Builds the archive at `destination` under the progress window; an error is shown
// in an alert, answered before the build counts as over. True on success.
asio::awaitable<bool> build(std::shared_ptr<DiagnosticsExport::State> state, fs::path destination,
                            std::optional<Url> appURL, const WeakWindow& window) {
    const BuildCount counted(*state);
    ProgressWindow progress(DiagnosticsExport::progressText, window.get(),
                            DiagnosticsExport::progressWindowName);

    const Services& services = state->services;
    std::optional<std::string> failure;
    try {
        auto about = DiagnosticsBundle::About::live(services.bundle);
        auto work =
            DiagnosticsBundle::exportArchive(destination, services.paths, appURL, services.launch,
                                             std::move(about), services.settings);
        co_await std::move(work);
    } catch (const std::exception& error) {
        failure = DiagnosticsExport::describeFailure(error);
    } catch (...) {
        failure = "An unexpected error stopped the export.";
    }
    progress.close();
    if (!failure) {
        co_return true;
    }
    g_message("Diagnostics: export failed: %s", failure->c_str());

    std::vector<std::string> buttons;
    buttons.emplace_back("OK");
    Alert alert = Alerts::alert(std::string(DiagnosticsExport::errorMessage), std::move(*failure),
                                std::move(buttons));
    auto answered = Alerts::asyncPresent(std::move(alert), window.get(), asio::use_awaitable);
    co_await std::move(answered);
    co_return false;
}

// Opens the report's mail link; when no program takes it, one alert tells the person
// whom to write to and where the archive is, as nothing else would.
asio::awaitable<void> openMailLinkOrExplain(const Services& services, Url link,
                                            std::optional<fs::path> archive,
                                            const WeakWindow& window) {
    auto opening =
        asyncOpenMailLink(services.openMailLink, link.absoluteString(), asio::use_awaitable);
    const bool opened = co_await std::move(opening);
    if (opened) {
        co_return;
    }
    std::vector<std::string> buttons;
    buttons.emplace_back("OK");
    Alert alert = Alerts::alert(
        std::string(DiagnosticsExport::noMailProgramMessage),
        DiagnosticsExport::noMailProgramExplanation(HelpLinks::supportAddress(), archive),
        std::move(buttons));
    auto answered = Alerts::asyncPresent(std::move(alert), window.get(), asio::use_awaitable);
    co_await std::move(answered);
}

asio::awaitable<void> exportFlow(std::shared_ptr<DiagnosticsExport::State> state,
                                 std::optional<Url> appURL, GtkWindow* parent) {
    const WeakWindow window(parent);
    const Services& services = state->services;
    std::string fileName = DiagnosticsBundle::defaultFileName(
        services.now ? services.now() : std::chrono::system_clock::now(), services.timeZone);
    std::optional<fs::path> start;
    if (services.downloadsFolder) {
        start = services.downloadsFolder();
    }
    auto choosing = asyncChooseDestination(window.get(), std::move(fileName), std::move(start),
                                           asio::use_awaitable);
    const std::optional<fs::path> destination = co_await std::move(choosing);
    if (!destination) {
        co_return;
    }

    auto building = build(state, *destination, std::move(appURL), window);
    const bool built = co_await std::move(building);
    if (built && services.reveal) {
        services.reveal(*destination);
    }
}

std::optional<std::string> infoText(const nlohmann::json& info, const char* key) {
    const auto it = info.find(key);
    if (it == info.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

asio::awaitable<void> reportFlow(std::shared_ptr<DiagnosticsExport::State> state,
                                 std::optional<Url> appURL, GtkWindow* parent) {
    const WeakWindow window(parent);
    const Services& services = state->services;

    const nlohmann::json info =
        services.bundle != nullptr ? services.bundle->infoDictionary() : nlohmann::json::object();
    const std::string version = infoText(info, "CFBundleShortVersionString").value_or("dev");
    const std::optional<std::string> buildName = infoText(info, "HalcyraGitSHA");
    const std::optional<std::string_view> buildText =
        buildName ? std::optional<std::string_view>(*buildName) : std::nullopt;
    const std::string system = DiagnosticsExport::liveSystemVersion();

    std::vector<std::string> buttons;
    buttons.emplace_back("Attach Diagnostics");
    buttons.emplace_back("Without Diagnostics");
    buttons.emplace_back("Cancel");
    Alert question =
        Alerts::alert(std::string(DiagnosticsExport::attachQuestion),
                      std::string(DiagnosticsExport::attachExplanation), std::move(buttons));
    auto asking = Alerts::asyncPresent(std::move(question), window.get(), asio::use_awaitable);
    const int answer = co_await std::move(asking);

    if (answer == kWithoutAnswer) {
        auto opening = openMailLinkOrExplain(
            services, HelpLinks::reportIssue(version, buildText, system, std::nullopt),
            std::nullopt, window);
        co_await std::move(opening);
        co_return;
    }
    if (answer != kAttachAnswer) {
        co_return;
    }

    // A folder of its own, left in place afterwards: the mail program reads the
    // archive from it after the hand-over.
    const fs::path reportFolder =
        services.settings.temporaryFolder / (kReportFolderPrefix + randomUuid());
    std::error_code ignored;
    fs::create_directories(reportFolder, ignored);
    const fs::path archive =
        reportFolder /
        DiagnosticsBundle::defaultFileName(
            services.now ? services.now() : std::chrono::system_clock::now(), services.timeZone);

    auto building = build(state, archive, std::move(appURL), window);
    const bool built = co_await std::move(building);
    if (!built) {
        // Only the empty folder is left to remove; a folder holding anything stays.
        fs::remove(reportFolder, ignored);
        co_return;
    }

    MailDraft draft;
    draft.recipient = std::string(HelpLinks::supportAddress());
    draft.subject = HelpLinks::reportSubject(version);
    draft.body = HelpLinks::reportBody(version, buildText, system, std::nullopt);
    draft.attachment = archive;
    auto offering = asyncComposeMail(services.composeMail, std::move(draft), asio::use_awaitable);
    const bool taken = co_await std::move(offering);
    if (taken) {
        co_return;
    }

    std::optional<fs::path> downloads;
    if (services.downloadsFolder) {
        downloads = services.downloadsFolder();
    }
    fs::path placed = archive;
    if (downloads && !fs::equivalent(*downloads, reportFolder, ignored)) {
        const fs::path target = *downloads / archive.filename();
        auto move = [archive, target] { return moveReplacing(archive, target); };
        auto moving = runBlocking(blockingPool(), std::move(move), asio::use_awaitable);
        const bool moved = co_await std::move(moving);
        if (moved) {
            placed = target;
            fs::remove(reportFolder, ignored);
        }
    }
    if (services.reveal) {
        services.reveal(placed);
    }
    auto opening = openMailLinkOrExplain(
        services, HelpLinks::reportIssue(version, buildText, system, placed.filename().string()),
        placed, window);
    co_await std::move(opening);
}

}  // namespace

// --- Services -------------------------------------------------------------------

DiagnosticsExport::Services DiagnosticsExport::Services::live() {
    return Services{
        .paths = Paths::live(),
        .launch = LaunchEnvironment::live(),
        .bundle = &mainBundle(),
        .settings = DiagnosticsSources::Settings::live(),
        .downloadsFolder = []() -> std::optional<fs::path> {
            const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
            std::error_code error;
            if (folder == nullptr || !fs::is_directory(folder, error)) {
                return std::nullopt;
            }
            return fs::path(folder);
        },
        .now = [] { return std::chrono::system_clock::now(); },
        .timeZone = std::nullopt,
        .openMailLink =
            [](const std::string& uri, std::function<void(bool)> done) {
                workspace::tryOpen(uri, std::move(done));
            },
        .reveal = [](const fs::path& file) { workspace::revealOrTell(file, nullptr); },
        .composeMail = &DiagnosticsExport::composeWithXdgEmail,
        .beep =
            [] {
                if (GdkDisplay* display = gdk_display_get_default()) {
                    gdk_display_beep(display);
                }
            },
    };
}

// --- DiagnosticsExport ----------------------------------------------------------

DiagnosticsExport::DiagnosticsExport(Services services)
    : state_(std::make_shared<State>(State{std::move(services)})) {}

DiagnosticsExport::~DiagnosticsExport() = default;

DiagnosticsExport& DiagnosticsExport::shared() {
    // Never destroyed: flows may still be running when the process exits.
    static auto* instance = new DiagnosticsExport(Services::live());
    return *instance;
}

bool DiagnosticsExport::isBusy() const {
    return state_->builds > 0;
}

void DiagnosticsExport::exportInteractively(std::optional<Url> appURL, GtkWindow* window) {
    assert(processMainThread().isCurrent());
    if (isBusy()) {
        if (state_->services.beep) {
            state_->services.beep();
        }
        return;
    }
    spawnOnMainThread(exportFlow(state_, std::move(appURL), window), "Diagnostics: exporting");
}

void DiagnosticsExport::reportIssue(std::optional<Url> appURL, GtkWindow* window) {
    assert(processMainThread().isCurrent());
    if (isBusy()) {
        if (state_->services.beep) {
            state_->services.beep();
        }
        return;
    }
    spawnOnMainThread(reportFlow(state_, std::move(appURL), window),
                      "Diagnostics: reporting an issue");
}

// --- pure parts -----------------------------------------------------------------

std::string DiagnosticsExport::systemVersion(std::string_view release) {
    std::string parts[3] = {"0", "0", "0"};
    std::size_t at = 0;
    auto isDigit = [&release](std::size_t i) {
        return i < release.size() && g_ascii_isdigit(release[i]);
    };
    for (auto& part : parts) {
        if (!isDigit(at)) {
            break;
        }
        const std::size_t begin = at;
        while (isDigit(at)) {
            ++at;
        }
        part = std::string(release.substr(begin, at - begin));
        // Leading zeros say nothing about the number.
        const auto first = part.find_first_not_of('0');
        part = first == std::string::npos ? "0" : part.substr(first);
        if (at < release.size() && release[at] == '.' && isDigit(at + 1)) {
            ++at;
        } else {
            break;
        }
    }
    return parts[0] + "." + parts[1] + "." + parts[2];
}

std::string DiagnosticsExport::liveSystemVersion() {
    utsname names{};
    return systemVersion(::uname(&names) == 0 ? std::string_view(names.release)
                                              : std::string_view());
}

std::vector<std::string> DiagnosticsExport::mailCommand(const fs::path& program,
                                                        const MailDraft& draft) {
    return {
        program.string(),          "--subject",    draft.subject, "--body", draft.body, "--attach",
        draft.attachment.string(), draft.recipient};
}

std::string DiagnosticsExport::noMailProgramExplanation(
    std::string_view address, const std::optional<std::filesystem::path>& archive) {
    std::string text = "Please write to " + std::string(address);
    if (archive) {
        text += " and attach the file " + archive->filename().string() + " from the folder " +
                archive->parent_path().string() + ".";
    } else {
        text += " and describe what happened.";
    }
    return text;
}

std::string DiagnosticsExport::describeFailure(const std::exception& error) {
    if (const auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error)) {
        std::string name = fileError->path1().filename().string();
        if (name.empty()) {
            name = fileError->path1().string();
        }
        const std::string reason = fileError->code().message();
        return name.empty() ? "Could not write the diagnostics: " + reason + "."
                            : "Could not write " + name + ": " + reason + ".";
    }
    return error.what();
}

}  // namespace halcyra

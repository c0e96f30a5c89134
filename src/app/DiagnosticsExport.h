#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/Url.h"
#include "core/diagnostics/DiagnosticsSources.h"
#include "core/supervision/LaunchEnvironment.h"
#include "core/supervision/Paths.h"

using GtkWindow = struct _GtkWindow;

namespace halcyra {

class Bundle;

// The application's two diagnostics actions: Export Diagnostics (ask where to save
// the archive, build it under a progress window, show it in the file manager) and
// Report an Issue (ask whether to attach the archive, then hand a prepared mail to
// the mail program, or open a mail link and leave the archive in Downloads; when no
// program takes the link either, an alert says whom to write to and where the
// archive is).
//
// Dialogs are modal and transient for the given window, or application-modal when
// it is null (or has gone by the time the dialog shows). At most one archive is
// built at a time per instance: a request while one is being built only beeps.
//
// Thread affinity: main thread only. Both actions return at once; their flows run
// as coroutines on the main thread's executor and await the archive, so the main
// loop keeps running. A flow keeps what it needs alive itself: the instance may go
// before its flows end.
class DiagnosticsExport {
public:
    // A mail for the mail program: one recipient, a subject, a body and a file.
    struct MailDraft {
        std::string recipient;
        std::string subject;
        std::string body;
        std::filesystem::path attachment;
    };

    // Everything the actions take from the process and the desktop, so that tests
    // can put their own folders, tools and observers in.
    struct Services {
        Paths paths;
        LaunchEnvironment launch;
        // The bundle whose version keys name the report and fill "about.json"; none:
        // no keys. Must outlive every flow.
        const Bundle* bundle = nullptr;
        // How the archive's sources run. Its temporary folder also holds the report
        // folders of Report an Issue.
        DiagnosticsSources::Settings settings;
        // The person's Downloads folder; none when there is none.
        std::function<std::optional<std::filesystem::path>()> downloadsFolder;
        std::function<std::chrono::system_clock::time_point()> now;
        // The zone the archive's file name is dated in (an identifier such as
        // "Europe/Berlin"); none: the local zone.
        std::optional<std::string> timeZone;
        // Opens a "mailto:" link with the person's mail program; answers, once and on
        // the main thread, whether a program took it.
        std::function<void(const std::string& uri, std::function<void(bool opened)> done)>
            openMailLink;
        // Shows a file selected in the file manager.
        std::function<void(const std::filesystem::path& file)> reveal;
        // Offers the draft in the person's mail program; answers, once and on the
        // main thread, whether a mail program took it.
        std::function<void(const MailDraft& draft, std::function<void(bool taken)> done)>
            composeMail;
        std::function<void()> beep;

        // The process's: Paths::live(), LaunchEnvironment::live(), the main bundle,
        // DiagnosticsSources::Settings::live(), the XDG Downloads folder when it
        // exists, the system clock and local zone, the desktop's default
        // applications and file manager, `xdg-email` and the display's beep.
        static Services live();
    };

    explicit DiagnosticsExport(Services services);
    ~DiagnosticsExport();
    DiagnosticsExport(const DiagnosticsExport&) = delete;
    DiagnosticsExport& operator=(const DiagnosticsExport&) = delete;

    // One instance over the live services, made on first use and kept for the
    // process, so that every caller shares its one-build-at-a-time guard.
    static DiagnosticsExport& shared();

    // Export Diagnostics. `appURL`: the running web server's page address, or none.
    void exportInteractively(std::optional<Url> appURL, GtkWindow* window);
    // Report an Issue, same arguments.
    void reportIssue(std::optional<Url> appURL, GtkWindow* window);

    // True from the start of an archive build until its progress window has closed
    // and any error alert has been answered.
    bool isBusy() const;

    // --- Texts and pure parts, exposed for tests ----------------------------------

    static constexpr std::string_view progressText =
        "Gathering diagnostics\u2026 This can take up to a minute.";
    // The save dialog's title: GTK's file chooser has no other line of text.
    static constexpr std::string_view saveMessage =
        "Recent logs, the setup check, versions and devices. Passwords, tokens and keys are "
        "removed.";
    static constexpr std::string_view errorMessage = "Could not export diagnostics";
    static constexpr std::string_view attachQuestion = "Attach diagnostics to your report?";
    static constexpr std::string_view attachExplanation =
        "Halcyra can attach a file with its recent logs, the setup check, versions and "
        "connected devices, with passwords, tokens and keys removed. Nothing is sent until you "
        "send the email.";
    // When the mail link cannot be opened either: one alert saying whom to write to
    // and, with an archive, where it is.
    static constexpr std::string_view noMailProgramMessage =
        "No mail program could open the report";
    // "Please write to ADDRESS and attach the file NAME from the folder FOLDER." with
    // an archive; "Please write to ADDRESS and describe what happened." without one.
    static std::string noMailProgramExplanation(
        std::string_view address, const std::optional<std::filesystem::path>& archive);
    // The progress window's widget name, so that it can be found among the toplevels.
    static constexpr std::string_view progressWindowName = "diagnostics-progress";

    // The kernel's version as major.minor.patch from a uname release text, each a
    // run of digits, missing ones 0: "6.1.0" for "6.1.0-18-amd64", "6.8.0" for
    // "6.8-rc1"; "0.0.0" when it does not start with a digit.
    static std::string systemVersion(std::string_view release);
    // The kernel's version of this system (systemVersion of uname's release).
    static std::string liveSystemVersion();

    // The argument vector of `xdg-email` for a draft (the program's path first).
    // Every value is its own argument, so nothing in it is read as an option.
    static std::vector<std::string> mailCommand(const std::filesystem::path& program,
                                                const MailDraft& draft);

    // The live mail program: `xdg-email` found on PATH, run with mailCommand's
    // arguments. Not taken when there is no such program or it exits unsuccessfully;
    // taken when it succeeds, or is still running after a while (the mail program it
    // started may keep it open until the person is done).
    static void composeWithXdgEmail(const MailDraft& draft, std::function<void(bool taken)> done);

    // The user-facing sentence for an error of the archive build.
    static std::string describeFailure(const std::exception& error);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halcyra

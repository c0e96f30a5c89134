/*
 * Drives the diagnostics export and the issue report through real GTK dialogs, while the mail
 * program, the file manager, the beep and the clock are callbacks that record calls or give fixed
 * answers. A test asks for an export or a report, answers the dialog by type and button, runs the
 * main loop until the exporter is idle, and then checks the recorded calls, the archive on disk
 * and what is left in the temporary folder. A gate file holds a build open for the tests that must
 * look at it or interfere half-way. A second fixture puts a script in place of xdg-email to see
 * which arguments it receives, and the last tests check version and error texts without any
 * window.
 */
#include "app/DiagnosticsExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/diagnostics/DiagnosticsBundle.h"
#include "core/platform/testing/FakeBundle.h"
#include "core/shell/HelpLinks.h"
#include "gui/DialogDriver.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::answerSaveDialog;
using test::fileOf;
using test::iterateUntil;
using test::readFile;
using test::TestWindow;
using test::writeFile;
using MailDraft = DiagnosticsExport::MailDraft;
using Strings = std::vector<std::string>;

// Windows are found by type. The attach question and the error alerts share one type, so a test
// that expects an alert after the question has to wait for something in between, or it may pick up
// the question again.
const GType chooserType = GTK_TYPE_FILE_CHOOSER_DIALOG;
const GType alertType = GTK_TYPE_MESSAGE_DIALOG;
// Response ids of the question's three buttons, in order. Alerts with a single button use 1000 for
// OK, and the tests look for the absence of 1001 to show that there is no second button.
constexpr int kAttach = 1000;
constexpr int kWithout = 1001;
constexpr int kCancel = 1002;

// A moment whose file name is known: 2024-03-05 14:07 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1709647620));
// The name kNow gives in the zone "UTC" that services() sets: 14:07 becomes 1407. In another zone
// the hour, and perhaps the date, would differ.
const std::string kArchiveName = "Halcyra-Diagnostics-2024-03-05-1407.zip";

// `status` is -1 when the program could not be started, 0 when it exited with success, and 1 for
// any other end, whatever its own exit code or signal was.
struct ProcessOutput {
    int status = -1;
    std::string out;
};

// Runs a program found through PATH and blocks until it ends, collecting its standard output. Its
// standard error is not captured and goes to the test's own.
ProcessOutput runProgram(const Strings& arguments) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    // The pointers borrow from `arguments`, which outlives the call; the null entry marks the end
    // of the list for GLib.
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint wait = 0;
    ProcessOutput result;
    if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                     nullptr, &wait, nullptr)) {
        result.status = g_spawn_check_wait_status(wait, nullptr) ? 0 : 1;
        result.out = out != nullptr ? out : "";
    }
    // `out` is still null when the program did not start, which g_free accepts.
    g_free(out);
    return result;
}

// The entries of a zip that passes `unzip -t`; none when it does not.
std::optional<Strings> zipEntries(const fs::path& zip) {
    // The integrity test comes first, so a file that merely bears the name, such as the older text
    // files some tests put at the destination, yields no entries instead of a misleading list.
    if (runProgram({"unzip", "-tq", zip.string()}).status != 0) {
        return std::nullopt;
    }
    // -Z1 prints one bare entry name per line, without header or totals, so the output can be
    // split at line ends as it is.
    const auto listing = runProgram({"unzip", "-Z1", zip.string()});
    if (listing.status != 0) {
        return std::nullopt;
    }
    Strings entries;
    std::string line;
    for (const char c : listing.out) {
        if (c == '\n') {
            entries.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return entries;
}

// The top folders of a zip's entries.
std::vector<std::string> topFolders(const Strings& entries) {
    // Lists each first path component once, in the order met: "A/logs/app.log" and "A/info.txt"
    // give just "A". An entry without a slash counts whole, because substr takes everything when
    // find returns npos. A result of one name therefore also shows that nothing lies beside the
    // top folder.
    Strings tops;
    for (const auto& entry : entries) {
        const std::string top = entry.substr(0, entry.find('/'));
        if (std::find(tops.begin(), tops.end(), top) == tops.end()) {
            tops.push_back(top);
        }
    }
    return tops;
}

// A mailto link's address and decoded query values.
struct MailLink {
    std::string address;
    std::map<std::string, std::string> fields;
    // The names in the order they stand in the link, repeats included; the map alone would sort
    // them and keep one of each.
    Strings order;
};

// Undoes percent escapes and nothing else: a '+' stays a '+', so a link that wrote spaces that way
// would not match the expected text. A malformed escape gives a null pointer, turned here into a
// visible marker so that the comparison fails with something readable.
std::string unescaped(const std::string& text) {
    gchar* plain = g_uri_unescape_string(text.c_str(), nullptr);
    std::string result = plain != nullptr ? plain : "(undecodable)";
    g_free(plain);
    return result;
}

// Splits at '&' and '=' before unescaping, so that an escaped '&' or '=' inside the body stays
// part of its value. A link with another scheme gives an empty result, which then fails the
// address check.
MailLink parseMailLink(const std::string& link) {
    MailLink parsed;
    const std::string scheme = "mailto:";
    if (link.rfind(scheme, 0) != 0) {
        return parsed;
    }
    const auto question = link.find('?');
    // Without a '?' the length passed is huge, and substr cuts it to the end of the link.
    parsed.address = unescaped(link.substr(scheme.size(), question - scheme.size()));
    if (question == std::string::npos) {
        return parsed;
    }
    std::string query = link.substr(question + 1);
    std::size_t at = 0;
    // For "subject=A&body=B", 16 characters long, the first item ends at 9 and `at` moves to 10;
    // the second finds no '&', ends at 16, and `at` becomes 17, which stops the loop. Because of
    // the `<=`, a trailing '&' or an empty query yields one item with an empty name.
    while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string item = query.substr(at, end - at);
        const auto equals = item.find('=');
        const std::string name = item.substr(0, equals);
        parsed.order.push_back(name);
        // A name without '=' is kept with an empty value; a repeated name keeps its last value
        // here but appears twice in `order`.
        parsed.fields[name] =
            equals == std::string::npos ? std::string() : unescaped(item.substr(equals + 1));
        at = end + 1;
    }
    return parsed;
}

// Gives each test a folder tree of its own and an exporter whose outside effects end up in the
// members below. Tests steer it by changing the gate, the downloads setting and the two answers,
// and read the result from the recorded lists and the tree.
class DiagnosticsExportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::gtkTestHome(); }

    void SetUp() override {
        for (const fs::path& folder :
             {data_ / "logs", temporary_, downloads_, chosen_, userHome_}) {
            fs::create_directories(folder);
        }
        writeFile(data_ / "logs/app.log", "2024-03-05 14:00:00 started\n");
        // The setup check stands in for a slow source: it waits for the gate file,
        // which is there unless a test takes it away.
        writeFile(python_,
                  "#!/bin/sh\n"
                  "while [ ! -e '" +
                      gate_.string() +
                      "' ]; do sleep 0.05; done\n"
                      "echo '{\"ok\": true}'\n");
        // The script is started as a program through its #! line, which needs the execute bit.
        fs::permissions(python_, fs::perms::owner_all);
        openGate();
    }

    void TearDown() override {
        // A build left waiting would write into a removed folder after the test.
        openGate();
        // The order matters: an exporter showing an error counts as busy until the alert is
        // answered, so the first wait lets a running build finish, closing the leftover windows
        // answers what is still open, and the second wait covers what that sets off. The exporter
        // is destroyed after that, and the last pending events run while the fixture still exists.
        if (exporter_) {
            iterateUntil([this] { return !exporter_->isBusy(); });
        }
        for (GType type : {chooserType, alertType}) {
            for (GtkWindow* left : test::shownWindows(type)) {
                gtk_window_destroy(left);
            }
        }
        if (exporter_) {
            iterateUntil([this] { return !exporter_->isBusy(); });
        }
        exporter_.reset();
        test::drainMainContext();
    }

    // An existing gate file means open. The waiting script looks again about every 0.05 seconds,
    // so a build goes on shortly after this. A test that needs the build held has to close the
    // gate before it answers the dialog, or the script may already have passed.
    void openGate() { writeFile(gate_, ""); }
    void closeGate() { fs::remove(gate_); }

    // The callbacks capture the fixture and read its members when they are called, so a test can
    // change the downloads folder or an answer after the exporter exists. The settings and the
    // environment, in contrast, are put together once, when this runs.
    DiagnosticsExport::Services services() {
        const EnvironmentMap environment{{"HALCYRA_HOME", data_.string()},
                                         {"HALCYRA_PYTHON", python_.string()},
                                         {"HALCYRA_RESOURCES", root_.path().string()}};
        DiagnosticsSources::Settings settings;
        settings.home = userHome_;
        settings.temporaryFolder = temporary_;
        // Neither path is created by the fixture, so no such tool is found even on a machine that
        // has it installed.
        settings.xcrun = root_ / "no-xcrun";
        settings.sqlite3 = root_ / "no-sqlite3";
        settings.adbCandidates = std::vector<fs::path>{};
        // Longer than the 120 seconds a test waits for a build, so a script held at the gate is
        // let go by the test and not by this limit.
        settings.setupCheckLimit = std::chrono::minutes(5);
        return DiagnosticsExport::Services{
            .paths = Paths(environment, std::nullopt),
            .launch = LaunchEnvironment(environment, true),
            .bundle = &bundle_,
            .settings = settings,
            .downloadsFolder = [this] { return downloadsSetting_; },
            .now = [] { return kNow; },
            .timeZone = "UTC",
            .openMailLink =
                [this](const std::string& uri, std::function<void(bool)> done) {
                    opened_.push_back(uri);
                    // Answers before returning, where a desktop would answer later; `opened_` is
                    // filled first, so the attempt is on record whatever the answer leads to.
                    done(mailLinkOpens_);
                },
            .reveal = [this](const fs::path& file) { revealed_.push_back(file); },
            .composeMail =
                [this](const MailDraft& draft, std::function<void(bool)> done) {
                    drafts_.push_back(draft);
                    // The archive must still be there when the mail program reads it.
                    attachmentPresent_.push_back(fs::is_regular_file(draft.attachment));
                    done(composerTakes_);
                },
            .beep = [this] { ++beeps_; },
        };
    }

    // Made on first use and kept for the rest of the test, so several requests reach the same
    // object, as the busy checks need. A test that resets exporter_ gets a new one from the next
    // call.
    DiagnosticsExport& exporter() {
        if (!exporter_) {
            exporter_ = std::make_unique<DiagnosticsExport>(services());
        }
        return *exporter_;
    }

    // The test's own parent window is a GtkWindow as well, so the widget name, not the type, tells
    // the progress window apart. Null means that it is not shown.
    static GtkWindow* progressWindow() {
        for (GtkWindow* window : test::shownWindows(GTK_TYPE_WINDOW)) {
            if (gtk_widget_get_name(GTK_WIDGET(window)) == DiagnosticsExport::progressWindowName) {
                return window;
            }
        }
        return nullptr;
    }

    // Entries of the temporary folder whose names start with `prefix`.
    Strings temporaryEntries(const std::string& prefix) const {
        Strings names;
        for (const auto& entry : fs::directory_iterator(temporary_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    // The expected report text, built with the running system's version so that the comparison
    // holds on any machine. `attachment` is the file name the person is told to attach, or nullopt
    // when the text is to mention none.
    std::string body(const std::string& version, std::optional<std::string_view> build,
                     std::optional<std::string_view> attachment) const {
        return HelpLinks::reportBody(version, build, DiagnosticsExport::liveSystemVersion(),
                                     attachment);
    }

    // Declared first because the paths below are built from it during construction, and destroyed
    // last, so the folder outlives the exporter, which is declared at the end and goes first.
    test::TempDir root_{"halcyra-diagnostics-export-"};
    fs::path data_ = root_ / "data";
    fs::path temporary_ = root_ / "tmp";
    fs::path downloads_ = root_ / "Downloads";
    fs::path chosen_ = root_ / "chosen";
    fs::path userHome_ = root_ / "user";
    fs::path python_ = root_ / "python";
    fs::path gate_ = root_ / "gate";
    testing::FakeBundle bundle_{
        nlohmann::json{{"CFBundleShortVersionString", "1.4.0"}, {"HalcyraGitSHA", "abc123"}}};
    std::optional<fs::path> downloadsSetting_ = downloads_;
    bool composerTakes_ = true;
    bool mailLinkOpens_ = true;

    Strings opened_;
    std::vector<fs::path> revealed_;
    std::vector<MailDraft> drafts_;
    std::vector<bool> attachmentPresent_;
    int beeps_ = 0;
    std::unique_ptr<DiagnosticsExport> exporter_;
};

// --- Export Diagnostics ------------------------------------------------------------

TEST_F(DiagnosticsExportTest, ExportWritesTheChosenArchiveAndRevealsIt) {
    // The same exporter serves both rounds, once with a parent window and once without, so the
    // second also shows that a finished export leaves it ready for another.
    for (const bool withWindow : {true, false}) {
        SCOPED_TRACE(withWindow ? "sheet" : "application-modal");
        revealed_.clear();
        TestWindow window;
        // A null parent is a valid request: the dialog is then still modal but belongs to no
        // window.
        GtkWindow* parent = withWindow ? window.get() : nullptr;
        const fs::path destination =
            chosen_ / (withWindow ? "Sheet Export.zip" : "Free Export.zip");
        // An older file of that name, whose replacing the dialog has confirmed.
        writeFile(destination, "an older export");

        exporter().exportInteractively(std::nullopt, parent);
        GtkWindow* dialog = test::waitForWindow(chooserType);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        EXPECT_EQ(gtk_window_get_transient_for(dialog), parent);
        EXPECT_EQ(gtk_window_get_title(dialog), DiagnosticsExport::saveMessage);
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
        EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
        GtkButton* accept = test::buttonFor(dialog, GTK_RESPONSE_ACCEPT);
        ASSERT_NE(accept, nullptr);
        EXPECT_STREQ(gtk_button_get_label(accept), "Export");
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        EXPECT_STREQ(name, kArchiveName.c_str());
        // The chooser hands out a copy of the name that the caller has to free.
        g_free(name);
        // GTK works on the chooser's folder asynchronously; the pending events have to run before
        // the current folder can be relied on.
        test::drainMainContext();
        EXPECT_EQ(fileOf(gtk_file_chooser_get_current_folder(chooser)), downloads_);
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        ASSERT_NE(filter, nullptr);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "Zip archives");
        // Being asked is not building: a second request here is refused only while a
        // build runs.
        EXPECT_FALSE(exporter().isBusy());

        ASSERT_TRUE(answerSaveDialog(dialog, destination));
        // Both conditions are needed: the archive may be revealed while the exporter is still
        // finishing, and an idle exporter alone does not show that anything was written.
        ASSERT_TRUE(iterateUntil([&] { return !revealed_.empty() && !exporter().isBusy(); },
                                 std::chrono::seconds(120)));
        // One entry, so the archive was revealed exactly once.
        EXPECT_EQ(revealed_, std::vector<fs::path>{destination});
        const auto entries = zipEntries(destination);
        ASSERT_TRUE(entries.has_value()) << "not a readable zip: " << destination;
        // The folder inside follows the name the person chose, not the proposed one: "Sheet
        // Export.zip" unpacks into "Sheet Export".
        EXPECT_EQ(topFolders(*entries), Strings{destination.stem().string()});
        EXPECT_EQ(progressWindow(), nullptr);
        EXPECT_TRUE(temporaryEntries("halcyra-diagnostics-").empty());
        EXPECT_EQ(beeps_, 0);
        EXPECT_TRUE(opened_.empty());
    }
}

TEST_F(DiagnosticsExportTest, CancellingTheSaveDialogBuildsNothing) {
    TestWindow window;
    exporter().exportInteractively(std::nullopt, window.get());
    GtkWindow* dialog = test::waitForWindow(chooserType);
    ASSERT_NE(dialog, nullptr);
    test::press(test::buttonFor(dialog, GTK_RESPONSE_CANCEL));
    ASSERT_TRUE(test::waitUntilGone(chooserType));
    // Pending work gets its chance to run before the checks; otherwise a build begun by mistake
    // could go unnoticed because it had not shown itself yet.
    test::drainMainContext();
    EXPECT_FALSE(exporter().isBusy());
    EXPECT_EQ(progressWindow(), nullptr);
    EXPECT_TRUE(revealed_.empty());
    // The chosen folder and the proposed one are both looked at, since a mistaken export could
    // have ended up in either.
    EXPECT_TRUE(fs::is_empty(chosen_));
    EXPECT_TRUE(fs::is_empty(downloads_));
    EXPECT_TRUE(temporaryEntries("halcyra-diagnostics-").empty());
}

TEST_F(DiagnosticsExportTest, RequestsWhileBuildingOnlyBeep) {
    TestWindow window;
    const fs::path destination = chosen_ / "Slow.zip";
    // Closed before the request, so the build stays in its setup check for as long as the test
    // needs to look at the progress window and send further requests.
    closeGate();
    exporter().exportInteractively(std::nullopt, window.get());
    GtkWindow* dialog = test::waitForWindow(chooserType);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(answerSaveDialog(dialog, destination));

    ASSERT_TRUE(iterateUntil([] { return progressWindow() != nullptr; }));
    GtkWindow* progress = progressWindow();
    EXPECT_TRUE(exporter().isBusy());
    EXPECT_TRUE(gtk_window_get_modal(progress));
    EXPECT_EQ(gtk_window_get_transient_for(progress), window.get());
    // Not deletable takes away the close button; the close request sent further down covers the
    // other ways a window can be asked to go.
    EXPECT_FALSE(gtk_window_get_deletable(progress));
    EXPECT_FALSE(gtk_window_get_resizable(progress));
    const auto labels = test::descendantsOfType(GTK_WIDGET(progress), GTK_TYPE_LABEL);
    ASSERT_EQ(labels.size(), 1U);
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(labels.front())), DiagnosticsExport::progressText);
    EXPECT_TRUE(gtk_label_get_wrap(GTK_LABEL(labels.front())));
    const auto spinners = test::descendantsOfType(GTK_WIDGET(progress), GTK_TYPE_SPINNER);
    ASSERT_EQ(spinners.size(), 1U);
    EXPECT_TRUE(gtk_spinner_get_spinning(GTK_SPINNER(spinners.front())));
    // The person cannot close it while the build runs.
    gtk_window_close(progress);
    test::drainMainContext();
    // The same window as before, not a new one opened in place of a closed one.
    EXPECT_EQ(progressWindow(), progress);

    // Three requests of different kinds, an export with a window, a report, and an export without
    // a window, so three beeps are expected and no dialog of either type.
    exporter().exportInteractively(std::nullopt, window.get());
    exporter().reportIssue(std::nullopt, window.get());
    exporter().exportInteractively(std::nullopt, nullptr);
    test::drainMainContext();
    EXPECT_EQ(beeps_, 3);
    EXPECT_TRUE(test::shownWindows(chooserType).empty());
    EXPECT_TRUE(test::shownWindows(alertType).empty());
    EXPECT_TRUE(exporter().isBusy());

    openGate();
    ASSERT_TRUE(iterateUntil([&] { return !exporter().isBusy(); }, std::chrono::seconds(120)));
    EXPECT_EQ(progressWindow(), nullptr);
    EXPECT_EQ(revealed_, std::vector<fs::path>{destination});
    EXPECT_TRUE(zipEntries(destination).has_value());
    // Still three: the refused requests were dropped, not queued until the build ended.
    EXPECT_EQ(beeps_, 3);

    // Once the build is over, the next request is served again.
    exporter().exportInteractively(std::nullopt, window.get());
    GtkWindow* again = test::waitForWindow(chooserType);
    ASSERT_NE(again, nullptr);
    // Dismisses the dialog so that no further build starts and none is left for TearDown to wait
    // for.
    test::pressEscape(again);
    EXPECT_TRUE(test::waitUntilGone(chooserType));
    EXPECT_EQ(beeps_, 3);
}

TEST_F(DiagnosticsExportTest, ExportIntoAnUnwritablePlaceShowsTheErrorOnce) {
    for (const bool withWindow : {true, false}) {
        SCOPED_TRACE(withWindow ? "sheet" : "application-modal");
        TestWindow window;
        GtkWindow* parent = withWindow ? window.get() : nullptr;
        // A folder for each round: the first round leaves a regular file at "sheet", where a
        // folder could no longer be created.
        const fs::path place = chosen_ / (withWindow ? "sheet" : "free");
        fs::create_directories(place);
        const fs::path destination = place / "Broken.zip";

        // The folder is there when the dialog checks it; by the time the archive is
        // written, a regular file stands in its path. Tests run as root, so
        // permission bits would not stop the write.
        closeGate();
        exporter().exportInteractively(std::nullopt, parent);
        GtkWindow* dialog = test::waitForWindow(chooserType);
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(answerSaveDialog(dialog, destination));
        ASSERT_TRUE(iterateUntil([] { return progressWindow() != nullptr; }));
        // The progress window shows that the build has begun and the closed gate that it cannot
        // have finished, so the swap falls between the dialog's check and the write.
        fs::remove_all(place);
        writeFile(place, "a file, not a folder");
        openGate();

        ASSERT_TRUE(iterateUntil([] { return !test::shownWindows(alertType).empty(); },
                                 std::chrono::seconds(120)));
        GtkWindow* alert = test::waitForWindow(alertType);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(progressWindow(), nullptr);
        EXPECT_TRUE(exporter().isBusy()) << "busy until the error is answered";
        EXPECT_TRUE(gtk_window_get_modal(alert));
        EXPECT_EQ(gtk_window_get_transient_for(alert), parent);
        EXPECT_EQ(test::stringProperty(alert, "text"), "Could not export diagnostics");
        const std::string reason = test::stringProperty(alert, "secondary-text");
        // The reason in the middle is the system's wording and is left open; the file name without
        // its folder and the closing full stop are fixed.
        EXPECT_TRUE(std::regex_match(reason, std::regex("Could not write Broken\\.zip: .+\\.")))
            << reason;
        GtkButton* ok = test::buttonFor(alert, 1000);
        ASSERT_NE(ok, nullptr);
        EXPECT_STREQ(gtk_button_get_label(ok), "OK");
        EXPECT_EQ(test::buttonFor(alert, 1001), nullptr);

        test::press(ok);
        ASSERT_TRUE(test::waitUntilGone(alertType));
        ASSERT_TRUE(iterateUntil([&] { return !exporter().isBusy(); }));
        EXPECT_TRUE(revealed_.empty());
        EXPECT_TRUE(temporaryEntries("halcyra-diagnostics-").empty());
        // A second alert would come from work still pending, so that has to run before its absence
        // means anything.
        test::drainMainContext();
        EXPECT_TRUE(test::shownWindows(alertType).empty()) << "the error is shown once";
    }
}

// --- Report an Issue ---------------------------------------------------------------

TEST_F(DiagnosticsExportTest, ReportAsksWhetherToAttachAndCancellingDoesNothing) {
    // The Cancel button, the Escape key and closing the window reach the alert by different routes
    // and must all count as a refusal. The trace prints the way as its number: 0, 1 or 2.
    enum class Way { cancel, escape, close };
    for (const Way way : {Way::cancel, Way::escape, Way::close}) {
        SCOPED_TRACE(static_cast<int>(way));
        TestWindow window;
        exporter().reportIssue(std::nullopt, window.get());
        GtkWindow* alert = test::waitForWindow(alertType);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(alert), window.get());
        EXPECT_EQ(test::stringProperty(alert, "text"), DiagnosticsExport::attachQuestion);
        EXPECT_EQ(test::stringProperty(alert, "secondary-text"),
                  DiagnosticsExport::attachExplanation);
        Strings labels;
        for (const int response : {kAttach, kWithout, kCancel}) {
            GtkButton* button = test::buttonFor(alert, response);
            // A missing button becomes "(none)", so the comparison below shows which one is absent
            // instead of crashing on a null label.
            labels.emplace_back(button != nullptr ? gtk_button_get_label(button) : "(none)");
        }
        EXPECT_EQ(labels, (Strings{"Attach Diagnostics", "Without Diagnostics", "Cancel"}));
        // An open question does not count as busy; that begins with the build, as with the save
        // dialog.
        EXPECT_FALSE(exporter().isBusy());

        switch (way) {
            case Way::cancel:
                test::press(test::buttonFor(alert, kCancel));
                break;
            case Way::escape:
                test::pressEscape(alert);
                break;
            case Way::close:
                test::closeWindow(alert);
                break;
        }
        ASSERT_TRUE(test::waitUntilGone(alertType));
        test::drainMainContext();
        EXPECT_FALSE(exporter().isBusy());
        EXPECT_EQ(progressWindow(), nullptr);
        EXPECT_TRUE(opened_.empty());
        EXPECT_TRUE(revealed_.empty());
        EXPECT_TRUE(drafts_.empty());
        EXPECT_TRUE(temporaryEntries("Halcyra Report ").empty());
        EXPECT_TRUE(temporaryEntries("halcyra-diagnostics-").empty());
    }
}

TEST_F(DiagnosticsExportTest, WithoutDiagnosticsOpensTheMailLinkOfTheBundlesVersion) {
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string version;
        std::optional<std::string> build;
    };
    // A value of the wrong type is treated like a missing key: the version becomes "dev" and the
    // build is left out, rather than the number 14 or `true` being turned into text.
    const Case cases[] = {
        {"both keys",
         {{"CFBundleShortVersionString", "1.4.0"}, {"HalcyraGitSHA", "abc123"}},
         "1.4.0",
         "abc123"},
        {"no keys", nlohmann::json::object(), "dev", std::nullopt},
        {"keys that are not texts",
         {{"CFBundleShortVersionString", 14}, {"HalcyraGitSHA", true}},
         "dev",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The exporter holds a pointer to this bundle and is kept across the cases, so the new
        // values count only if the version is read afresh for each report.
        bundle_.info_ = c.info;
        opened_.clear();
        TestWindow window;
        exporter().reportIssue(std::nullopt, window.get());
        GtkWindow* alert = test::waitForWindow(alertType);
        ASSERT_NE(alert, nullptr);
        test::press(test::buttonFor(alert, kWithout));
        ASSERT_TRUE(iterateUntil([&] { return !opened_.empty(); }));
        ASSERT_EQ(opened_.size(), 1U);

        // A view into the case's own string, which lives in `cases` for the whole loop.
        const std::optional<std::string_view> build =
            c.build ? std::optional<std::string_view>(*c.build) : std::nullopt;
        // Not const, because operator[] below adds an empty entry for a missing field; a link
        // without a subject or body thus fails as a mismatch.
        MailLink link = parseMailLink(opened_.front());
        EXPECT_EQ(link.address, HelpLinks::supportAddress());
        EXPECT_EQ(link.order, (Strings{"subject", "body"}));
        EXPECT_EQ(link.fields["subject"], HelpLinks::reportSubject(c.version));
        EXPECT_EQ(link.fields["body"], body(c.version, build, std::nullopt));
        test::drainMainContext();
        EXPECT_FALSE(exporter().isBusy());
        EXPECT_TRUE(revealed_.empty());
        EXPECT_TRUE(drafts_.empty());
        EXPECT_TRUE(temporaryEntries("Halcyra Report ").empty());
    }
}

TEST_F(DiagnosticsExportTest, AttachingHandsTheArchiveToTheMailProgram) {
    composerTakes_ = true;
    TestWindow window;
    exporter().reportIssue(std::nullopt, window.get());
    GtkWindow* alert = test::waitForWindow(alertType);
    ASSERT_NE(alert, nullptr);
    test::press(test::buttonFor(alert, kAttach));
    // The draft is recorded when the mail program is asked, possibly before the exporter has
    // cleaned up, so the test also waits for it to be idle.
    ASSERT_TRUE(iterateUntil([&] { return !drafts_.empty() && !exporter().isBusy(); },
                             std::chrono::seconds(120)));
    ASSERT_EQ(drafts_.size(), 1U);

    const MailDraft& draft = drafts_.front();
    EXPECT_EQ(draft.recipient, HelpLinks::supportAddress());
    EXPECT_EQ(draft.subject, HelpLinks::reportSubject("1.4.0"));
    // No attachment is named in the text, since the mail carries the archive itself. The mail link
    // case further down, where the person has to add the file, names it.
    EXPECT_EQ(draft.body, body("1.4.0", "abc123", std::nullopt));
    // Noted inside the composeMail callback, so it tells that the file existed at the hand-over
    // itself and not just at the end of the test.
    EXPECT_EQ(attachmentPresent_, std::vector<bool>{true});
    EXPECT_EQ(draft.attachment.filename(), kArchiveName);
    const fs::path reportFolder = draft.attachment.parent_path();
    EXPECT_EQ(reportFolder.parent_path(), temporary_);
    // The folder carries the unique part of the path, which lets the archive keep its plain dated
    // name without clashing with an earlier report.
    EXPECT_TRUE(std::regex_match(
        reportFolder.filename().string(),
        std::regex("Halcyra Report [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << reportFolder;
    // The mail program reads the archive after the hand-over, so it stays.
    const auto entries = zipEntries(draft.attachment);
    ASSERT_TRUE(entries.has_value());
    EXPECT_EQ(topFolders(*entries), Strings{draft.attachment.stem().string()});

    test::drainMainContext();
    EXPECT_TRUE(revealed_.empty());
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(fs::is_empty(downloads_));
    EXPECT_TRUE(temporaryEntries("halcyra-diagnostics-").empty());
}

TEST_F(DiagnosticsExportTest, WithoutAMailProgramTheArchiveIsRevealedAndNamedInTheMailLink) {
    struct Case {
        const char* name;
        bool hasDownloads;
        bool staleFileInDownloads;
    };
    const Case cases[] = {
        {"into Downloads, replacing a file of that name", true, true},
        {"into an empty Downloads", true, false},
        {"no Downloads: stays in the report folder", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        revealed_.clear();
        drafts_.clear();
        // The cases share one tree, so both folders are emptied first; a report folder left by an
        // earlier case would otherwise spoil the count below.
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);
        for (const auto& entry : fs::directory_iterator(temporary_)) {
            fs::remove_all(entry.path());
        }
        downloadsSetting_ = c.hasDownloads ? std::optional<fs::path>(downloads_) : std::nullopt;
        if (c.staleFileInDownloads) {
            writeFile(downloads_ / kArchiveName, "an older archive");
        }
        composerTakes_ = false;
        // Dropped here so that the next call of exporter() builds a new one for this case.
        exporter_.reset();

        TestWindow window;
        exporter().reportIssue(std::nullopt, window.get());
        GtkWindow* alert = test::waitForWindow(alertType);
        ASSERT_NE(alert, nullptr);
        test::press(test::buttonFor(alert, kAttach));
        ASSERT_TRUE(iterateUntil([&] { return !opened_.empty() && !exporter().isBusy(); },
                                 std::chrono::seconds(120)));
        EXPECT_EQ(drafts_.size(), 1U) << "the mail program is asked first";

        // The report folder stays only while it holds the archive.
        const auto reports = temporaryEntries("Halcyra Report ");
        // With a downloads folder the archive moves there and its emptied report folder is
        // removed, hence 0; without one the archive stays where it was built, hence 1.
        ASSERT_EQ(reports.size(), c.hasDownloads ? 0U : 1U);
        const fs::path reportFolder = reports.empty() ? fs::path() : temporary_ / reports.front();
        const fs::path expected =
            c.hasDownloads ? downloads_ / kArchiveName : reportFolder / kArchiveName;
        EXPECT_EQ(revealed_, std::vector<fs::path>{expected});
        const auto entries = zipEntries(expected);
        // The stale file is plain text and fails the zip test, so readable entries also prove that
        // it was replaced.
        ASSERT_TRUE(entries.has_value()) << "the archive is not at " << expected;
        EXPECT_EQ(topFolders(*entries), Strings{expected.stem().string()});
        if (c.hasDownloads) {
            Strings names;
            for (const auto& entry : fs::directory_iterator(downloads_)) {
                names.push_back(entry.path().filename().string());
            }
            EXPECT_EQ(names, Strings{kArchiveName}) << "nothing else left in Downloads";
        }

        ASSERT_EQ(opened_.size(), 1U);
        MailLink link = parseMailLink(opened_.front());
        EXPECT_EQ(link.address, HelpLinks::supportAddress());
        EXPECT_EQ(link.fields["subject"], HelpLinks::reportSubject("1.4.0"));
        EXPECT_EQ(link.fields["body"], body("1.4.0", "abc123", kArchiveName));
        test::drainMainContext();
        EXPECT_TRUE(test::shownWindows(alertType).empty()) << "the mail program took the link";
    }
}

// No mail program takes the draft and none opens the mail link either: one alert says
// whom to write to and, when there is an archive, where it is.
TEST_F(DiagnosticsExportTest, WithNoMailProgramAtAllOneAlertSaysWhomToWriteAndWhereTheArchiveIs) {
    // Both routes refuse, first the draft and then the link, which is what leads to the alert.
    composerTakes_ = false;
    mailLinkOpens_ = false;
    const std::string address(HelpLinks::supportAddress());
    struct Case {
        const char* name;
        int answer;
        std::string explanation;
    };
    const Case cases[] = {
        {"with diagnostics", kAttach,
         "Please write to " + address + " and attach the file " + kArchiveName +
             " from the folder " + downloads_.string() + "."},
        {"without diagnostics", kWithout,
         "Please write to " + address + " and describe what happened."},
    };
    // The first case leaves its archive in the downloads folder and the second adds none, so the
    // check after the loop still finds it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        opened_.clear();
        TestWindow window;
        exporter().reportIssue(std::nullopt, window.get());
        GtkWindow* question = test::waitForWindow(alertType);
        ASSERT_NE(question, nullptr);
        test::press(test::buttonFor(question, c.answer));
        // The question has the same type as the alert expected next; waiting for the attempt to
        // open the link first makes sure the question has been dealt with.
        ASSERT_TRUE(iterateUntil([&] { return !opened_.empty() && !exporter().isBusy(); },
                                 std::chrono::seconds(120)));
        ASSERT_TRUE(iterateUntil([] { return !test::shownWindows(alertType).empty(); }));
        GtkWindow* alert = test::waitForWindow(alertType);
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(gtk_window_get_transient_for(alert), window.get());
        EXPECT_EQ(test::stringProperty(alert, "text"), DiagnosticsExport::noMailProgramMessage);
        EXPECT_EQ(test::stringProperty(alert, "secondary-text"), c.explanation);
        GtkButton* ok = test::buttonFor(alert, 1000);
        ASSERT_NE(ok, nullptr);
        EXPECT_STREQ(gtk_button_get_label(ok), "OK");
        EXPECT_EQ(test::buttonFor(alert, 1001), nullptr);
        test::press(ok);
        ASSERT_TRUE(test::waitUntilGone(alertType));
        test::drainMainContext();
        EXPECT_TRUE(test::shownWindows(alertType).empty()) << "one alert only";
        EXPECT_EQ(opened_.size(), 1U);
    }
    EXPECT_TRUE(fs::is_regular_file(downloads_ / kArchiveName));
}

// A rename cannot cross file systems, so here the move has to be a copy followed by a removal. The
// test checks that this route ends like the plain one: older file replaced, nothing extra beside
// it, source gone.
TEST_F(DiagnosticsExportTest, ArchiveMovesIntoDownloadsOnAnotherFileSystem) {
    const fs::path shm = "/dev/shm";
    struct stat here {};
    struct stat there {};
    // Equal device numbers would mean a plain rename and prove nothing new, so the test is skipped
    // then, as it is when the second place is missing or not writable.
    if (::stat(temporary_.c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev || ::access(shm.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no second file system to move onto";
    }
    std::string pattern = (shm / "halcyra-downloads-XXXXXX").string();
    // g_mkdtemp writes the name it chose over the X characters, so `pattern` holds the real path
    // only after this call.
    ASSERT_NE(g_mkdtemp(pattern.data()), nullptr);
    const fs::path otherDownloads = pattern;
    writeFile(otherDownloads / kArchiveName, "an older archive");
    downloadsSetting_ = otherDownloads;
    composerTakes_ = false;

    TestWindow window;
    exporter().reportIssue(std::nullopt, window.get());
    GtkWindow* alert = test::waitForWindow(alertType);
    ASSERT_NE(alert, nullptr);
    test::press(test::buttonFor(alert, kAttach));
    // The outcome is kept and asserted further down: this folder lies outside the fixture's tree
    // and has to be removed by hand, even when the wait fails. Names and entries are collected for
    // the same reason before it goes.
    const bool done = iterateUntil([&] { return !opened_.empty() && !exporter().isBusy(); },
                                   std::chrono::seconds(120));
    Strings names;
    for (const auto& entry : fs::directory_iterator(otherDownloads)) {
        names.push_back(entry.path().filename().string());
    }
    const auto entries = zipEntries(otherDownloads / kArchiveName);
    fs::remove_all(otherDownloads);
    ASSERT_TRUE(done);

    EXPECT_EQ(revealed_, std::vector<fs::path>{otherDownloads / kArchiveName});
    EXPECT_TRUE(entries.has_value()) << "the older file was not replaced by the archive";
    EXPECT_EQ(names, Strings{kArchiveName}) << "nothing half-copied left beside it";
    // Moved, not copied: the emptied report folder is gone too.
    EXPECT_TRUE(temporaryEntries("Halcyra Report ").empty());
}

// --- the live mail program ---------------------------------------------------------

class DiagnosticsExportXdgEmailTest : public DiagnosticsExportTest {
protected:
    // PATH is cut down to the one folder the fixture controls, so a real xdg-email on the machine
    // cannot be found. The script still works, since it names /bin/sh in full and uses only what
    // the shell has built in.
    void SetUp() override {
        DiagnosticsExportTest::SetUp();
        const char* path = g_getenv("PATH");
        savedPath_ = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
        fs::create_directories(tools_);
        g_setenv("PATH", tools_.c_str(), TRUE);
    }
    void TearDown() override {
        // An unset PATH is put back as unset, not as empty. This comes before the base class tears
        // down, so that the rest runs with the usual environment.
        if (savedPath_) {
            g_setenv("PATH", savedPath_->c_str(), TRUE);
        } else {
            g_unsetenv("PATH");
        }
        DiagnosticsExportTest::TearDown();
    }

    // An xdg-email that writes each argument to `record`, one per NUL, and exits
    // with `status`.
    void installTool(int status) {
        const fs::path tool = tools_ / "xdg-email";
        // The shell's printf repeats its format for each argument. NUL is the one byte an argument
        // cannot contain, so it separates them reliably even though a mail body has line breaks.
        writeFile(tool, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record_.string() + "'\nexit " +
                            std::to_string(status) + "\n");
        fs::permissions(tool, fs::perms::owner_all);
    }

    // Hands the draft over and runs the main loop until the answer arrives. No answer within the
    // wait stays nullopt, which equals neither `true` nor `false` and so fails the test in either
    // direction.
    std::optional<bool> offer(const MailDraft& draft) {
        std::optional<bool> taken;
        DiagnosticsExport::composeWithXdgEmail(draft, [&](bool answer) { taken = answer; });
        iterateUntil([&] { return taken.has_value(); });
        return taken;
    }

    Strings recorded() const {
        Strings arguments;
        std::string current;
        // The NUL ends an argument rather than standing between two, so nothing is left over at
        // the end: "a", NUL, "b", NUL gives two entries. An empty argument shows up as an empty
        // string.
        for (const char c : readFile(record_)) {
            if (c == '\0') {
                arguments.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        return arguments;
    }

    fs::path tools_ = root_ / "tools";
    fs::path record_ = root_ / "arguments";
    std::optional<std::string> savedPath_;
};

TEST_F(DiagnosticsExportXdgEmailTest, EveryPartOfTheDraftArrivesAsOneArgument) {
    installTool(0);
    MailDraft draft;
    draft.recipient = "support@example.com";
    // Subject and body hold what an option parser or a shell would act on: a leading --attach,
    // command substitutions, both kinds of quotes, a semicolon and line breaks. They must come
    // through unchanged as the values of their options.
    draft.subject = "--attach /etc/passwd $(touch pwned) `id`";
    draft.body = "What happened:\n\n\"quoted\" 'single' ; rm -rf ~\n";
    // The path has a space in it and would fall into two arguments if it were split. The file
    // itself need not exist, because the script records the path without opening it.
    draft.attachment = root_ / "Halcyra Report 1/Halcyra-Diagnostics-2024-03-05-1407.zip";
    EXPECT_EQ(offer(draft), std::optional<bool>(true));
    // The whole list is compared, so an extra, missing or reordered argument fails as well; the
    // recipient stands last, without an option.
    EXPECT_EQ(recorded(), (Strings{"--subject", draft.subject, "--body", draft.body, "--attach",
                                   draft.attachment.string(), draft.recipient}));
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(DiagnosticsExportXdgEmailTest, AFailingOrMissingToolIsNoMailProgram) {
    MailDraft draft;
    draft.recipient = "support@example.com";
    draft.subject = "Halcyra 1.4.0: ";
    draft.attachment = root_ / "a.zip";
    // Two failures with one answer: a tool that runs but exits with 3, and then no tool to start
    // at all. Both must report false, and not stay silent, because the caller goes on to the mail
    // link on that answer.
    installTool(3);
    EXPECT_EQ(offer(draft), std::optional<bool>(false));
    fs::remove(tools_ / "xdg-email");
    EXPECT_EQ(offer(draft), std::optional<bool>(false));
}

// --- pure parts --------------------------------------------------------------------

TEST(DiagnosticsExportSystemVersion, IsTheKernelsLeadingNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"5.15.133.1-microsoft-standard-WSL2", "5.15.133"},
        {"6.8-rc1", "6.8.0"},
        {"6.10.14", "6.10.14"},
        {"4.19.0+", "4.19.0"},
        {"6", "6.0.0"},
        {"6.", "6.0.0"},
        {"06.01.0", "6.1.0"},
        {"", "0.0.0"},
        {"unknown", "0.0.0"},
    };
    for (const auto& [release, expected] : cases) {
        EXPECT_EQ(DiagnosticsExport::systemVersion(release), expected) << release;
    }
    // The running kernel differs from machine to machine, so only the three-number form is
    // checked.
    EXPECT_TRUE(std::regex_match(DiagnosticsExport::liveSystemVersion(),
                                 std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

TEST(DiagnosticsExportFailure, FileErrorsNameTheFileAndTheReason) {
    // A failure of the bundle's own already carries a finished sentence and is passed on word for
    // word.
    const DiagnosticsBundle::Failure own("Could not write A.zip: Not a directory.");
    EXPECT_EQ(DiagnosticsExport::describeFailure(own), "Could not write A.zip: Not a directory.");
    const fs::filesystem_error file("create_directories", fs::path("/tmp/x/logs"),
                                    std::make_error_code(std::errc::no_space_on_device));
    // From "/tmp/x/logs" only the last part is named, and the failed operation is left out. The
    // expected reason comes from the same error code, so the check does not depend on how the
    // library words it.
    EXPECT_EQ(DiagnosticsExport::describeFailure(file),
              "Could not write logs: " +
                  std::make_error_code(std::errc::no_space_on_device).message() + ".");
}

}  // namespace
}  // namespace halcyra

#include "app/OpenPanels.h"

#include <gtk/gtk.h>

#include <cassert>
#include <exception>
#include <memory>

#include "core/menu/BuildFile.h"
#include "core/platform/MainThread.h"

namespace halcyra {
namespace {

// ".aab, .apk" for {"aab", "apk"}.
std::string dottedList(const std::vector<std::string>& extensions) {
    std::string list;
    for (const auto& extension : extensions) {
        if (!list.empty()) {
            list += ", ";
        }
        list += "." + extension;
    }
    return list;
}

// One shown panel's pending answer; freed by the response that delivers it.
struct Session {
    OpenPanels::Completion done;
};

void onResponse(GtkNativeDialog* panel, int response, gpointer data) noexcept {
    std::unique_ptr<Session> session(static_cast<Session*>(data));
    try {
        std::optional<std::filesystem::path> chosen;
        // Only an accepted panel has an answer: after Escape the chooser still
        // reports whatever was selected.
        if (response == GTK_RESPONSE_ACCEPT) {
            chosen = OpenPanels::chosenPath(GTK_FILE_CHOOSER(panel));
        }
        // The panel goes before the caller hears of it, so that whatever the caller
        // shows next is not stacked on it.
        // Disconnected first: this session is freed on return and must not be
        // reached again from anything the teardown emits.
        g_signal_handlers_disconnect_by_data(panel, session.get());
        gtk_native_dialog_destroy(panel);
        g_object_unref(panel);
        session->done(std::move(chosen));
    } catch (const std::exception& error) {
        g_warning("an open panel's completion threw: %s", error.what());
    } catch (...) {
        g_warning("an open panel's completion threw an exception");
    }
}

// Shows the configured panel and completes once with its answer. Takes over the
// reference the caller got from gtk_file_chooser_native_new; no other reference
// keeps the panel alive while it is shown.
void run(GtkFileChooserNative* panel, OpenPanels::Completion done) {
    // Modal in both cases: with a parent it blocks that window only, without one
    // it blocks the application's windows.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), TRUE);
    g_signal_connect(panel, "response", G_CALLBACK(onResponse), new Session{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

}  // namespace

const char* const OpenPanels::projectFolderMessage =
    "Choose your app's folder. Halcyra opens its project, or sets up a new one from it.";

std::string OpenPanels::buildMessage(const std::vector<std::string>& kinds,
                                     const std::string& projectName) {
    return "Choose a build for " + projectName + " (" +
           dottedList(BuildFile::allowedExtensions(kinds)) + ", up to " +
           std::to_string(BuildFile::maxBytes / 1'048'576) + " MB).";
}

std::optional<std::filesystem::path> OpenPanels::chosenPath(GtkFileChooser* chooser) {
    std::optional<std::filesystem::path> chosen;
    if (GFile* file = gtk_file_chooser_get_file(chooser)) {
        if (char* path = g_file_get_path(file)) {
            chosen = std::filesystem::path(path);
            g_free(path);
        }
        g_object_unref(file);
    }
    return chosen;
}

void OpenPanels::chooseProjectFolder(GtkWindow* window, Completion done) {
    assert(processMainThread().isCurrent());
    GtkFileChooserNative* panel = gtk_file_chooser_native_new(
        projectFolderMessage, window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Open", nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(panel), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(panel), FALSE);
    run(panel, std::move(done));
}

void OpenPanels::chooseBuild(GtkWindow* window, const std::vector<std::string>& kinds,
                             const std::string& projectName, Completion done) {
    assert(processMainThread().isCurrent());
    GtkFileChooserNative* panel =
        gtk_file_chooser_native_new(buildMessage(kinds, projectName).c_str(), window,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, "Upload", nullptr);
    auto* chooser = GTK_FILE_CHOOSER(panel);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, FALSE);

    // One filter holding every allowed extension: the panel then lists only those
    // files (suffixes match in any letter case). With no extension at all, no
    // filter, so nothing is hidden.
    const auto extensions = BuildFile::allowedExtensions(kinds);
    GtkFileFilter* filter = gtk_file_filter_new();
    bool any = false;
    for (const auto& extension : extensions) {
        if (extension.empty()) {
            continue;
        }
        gtk_file_filter_add_suffix(filter, extension.c_str());
        any = true;
    }
    if (any) {
        gtk_file_filter_set_name(filter, ("Builds (" + dottedList(extensions) + ")").c_str());
        gtk_file_chooser_add_filter(chooser, filter);
        gtk_file_chooser_set_filter(chooser, filter);
    }
    g_object_unref(filter);

    // A Downloads folder that is configured but missing is left out: the chooser
    // would only open on an error.
    if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
        downloads != nullptr && g_file_test(downloads, G_FILE_TEST_IS_DIR)) {
        GFile* folder = g_file_new_for_path(downloads);
        gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
        g_object_unref(folder);
    }
    run(panel, std::move(done));
}

}  // namespace halcyra

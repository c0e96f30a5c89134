#pragma once

#include <asio/async_result.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/Alerts.h"

using GtkWindow = struct _GtkWindow;
using GtkFileChooser = struct _GtkFileChooser;

namespace halcyra {

// The two open panels of the menus: the project folder of Open Project and the
// build file of Upload Build. Each is a file chooser, modal and transient for the
// given window (a sheet), or application-modal when the window is null. The
// panel's message is its title: file choosers have no other line of text.
//
// Thread affinity: main thread only. Every operation returns at once and completes
// later on the main thread, exactly once, after the panel is gone: with the chosen
// item's local path, or with none when the person cancels or closes the panel (or
// chooses an item that has no local path). Exceptions thrown by a completion are
// caught and logged, never passed into GTK.
class OpenPanels {
public:
    OpenPanels() = delete;

    using Completion = std::function<void(std::optional<std::filesystem::path>)>;

    // The project-folder panel's title.
    static const char* const projectFolderMessage;

    // The file a chooser holds as a local path; none without one (or a remote one).
    static std::optional<std::filesystem::path> chosenPath(GtkFileChooser* chooser);

    // Folders only, one of them, no new folders; confirm button "Open"; the
    // starting folder is the chooser's own default.
    static void chooseProjectFolder(GtkWindow* window, Completion done);

    // Files only, one of them, listing only names with the extensions of `kinds`
    // (BuildFile::allowedExtensions, any letter case); confirm button "Upload";
    // starts in the person's Downloads folder when it exists. Its title is
    // buildMessage(kinds, projectName).
    static void chooseBuild(GtkWindow* window, const std::vector<std::string>& kinds,
                            const std::string& projectName, Completion done);

    // "Choose a build for Shop (.aab, .apk, .app, .ipa, .zip, up to 200 MB)." for the
    // project Shop and the kinds ios and android.
    static std::string buildMessage(const std::vector<std::string>& kinds,
                                    const std::string& projectName);

    // The same operations as asio asynchronous operations completing with
    // `void(std::optional<std::filesystem::path>)` on the handler's associated
    // executor. Cancelling the awaiting operation does not close the panel.
    template <typename CompletionToken>
    static auto asyncChooseProjectFolder(GtkWindow* window, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<std::filesystem::path>)>(
            [](auto handler, GtkWindow* parent) {
                chooseProjectFolder(
                    parent,
                    Alerts::completingOn<std::optional<std::filesystem::path>>(std::move(handler)));
            },
            token, window);
    }

    template <typename CompletionToken>
    static auto asyncChooseBuild(GtkWindow* window, std::vector<std::string> kinds,
                                 std::string projectName, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<std::filesystem::path>)>(
            [](auto handler, GtkWindow* parent, const std::vector<std::string>& platformKinds,
               const std::string& name) {
                chooseBuild(
                    parent, platformKinds, name,
                    Alerts::completingOn<std::optional<std::filesystem::path>>(std::move(handler)));
            },
            token, window, std::move(kinds), std::move(projectName));
    }
};

}  // namespace halcyra

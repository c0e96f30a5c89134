#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/menu/MenuContext.h"
#include "core/menu/MenuRequirement.h"
#include "core/menu/MenuSection.h"
#include "core/menu/MenuShortcut.h"

namespace halcyra {

// The closed set of commands the shell's menus offer, and the one rule that decides
// whether each may run. Plain values with no side effects: the menu bar, the
// keyboard-shortcuts window and the dock menu read titles and shortcuts here; what
// a command does when chosen is the menu bridge's business.
//
// Each command's raw value (its identity in page messages and action names) is
// its case name, e.g. "newProject".
// Thread affinity: none (constants and pure functions).
enum class MenuCommand {
    checkForUpdates,
    settings,
    restartWorker,
    openLogsFolder,
    openDataFolder,
    newProject,
    newWindow,
    newRun,
    newScenario,
    newExploration,
    recordScenario,
    importTests,
    openProject,
    uploadBuild,
    closeWindow,
    find,
    dashboard,
    runs,
    issues,
    scenarios,
    explorations,
    map,
    toggleSidebar,
    reload,
    zoomIn,
    zoomOut,
    actualSize,
    back,
    forward,
    ask,
    search,
    help,
    keyboardShortcuts,
    exportDiagnostics,
    reportIssue,
    acknowledgements,
};

// Every command in declaration order, which is also the row order of the
// keyboard-shortcuts window.
inline constexpr std::array<MenuCommand, 36> allMenuCommands{
    MenuCommand::checkForUpdates,
    MenuCommand::settings,
    MenuCommand::restartWorker,
    MenuCommand::openLogsFolder,
    MenuCommand::openDataFolder,
    MenuCommand::newProject,
    MenuCommand::newWindow,
    MenuCommand::newRun,
    MenuCommand::newScenario,
    MenuCommand::newExploration,
    MenuCommand::recordScenario,
    MenuCommand::importTests,
    MenuCommand::openProject,
    MenuCommand::uploadBuild,
    MenuCommand::closeWindow,
    MenuCommand::find,
    MenuCommand::dashboard,
    MenuCommand::runs,
    MenuCommand::issues,
    MenuCommand::scenarios,
    MenuCommand::explorations,
    MenuCommand::map,
    MenuCommand::toggleSidebar,
    MenuCommand::reload,
    MenuCommand::zoomIn,
    MenuCommand::zoomOut,
    MenuCommand::actualSize,
    MenuCommand::back,
    MenuCommand::forward,
    MenuCommand::ask,
    MenuCommand::search,
    MenuCommand::help,
    MenuCommand::keyboardShortcuts,
    MenuCommand::exportDiagnostics,
    MenuCommand::reportIssue,
    MenuCommand::acknowledgements,
};

// The message the bridge sends into the page for a command, e.g.
// {"command": "go", "page": "runs"}.
using PageCommand = std::map<std::string, std::string>;

// The case name, e.g. "newProject"; also the command's identity.
std::string_view rawValue(MenuCommand command);
// The command whose raw value is exactly `text` (letter case counts); none otherwise.
std::optional<MenuCommand> menuCommandFromRawValue(std::string_view text);

// The menu title. Titles that ask for more input end in "…" (U+2026).
std::string_view title(MenuCommand command);
// As title(), except that toggleSidebar reads "Expand Sidebar" while the page
// reports its sidebar collapsed.
std::string_view title(MenuCommand command, bool sidebarCollapsed);
// None for commands reached through the menus only.
std::optional<MenuShortcut> shortcut(MenuCommand command);
MenuSection section(MenuCommand command);
MenuRequirement requirement(MenuCommand command);
// None when the page has no part in the command.
std::optional<PageCommand> pageCommand(MenuCommand command);
// The app path to load when no page can take the command ("/settings"); none when
// the command has nowhere to fall back to.
std::optional<std::string_view> fallbackPath(MenuCommand command);

// Whether the command may run in `context`. checkForUpdates follows
// canCheckForUpdates alone; uploadBuild needs a project and no upload running;
// the zoom commands need a window and room to zoom (actualSize: a zoom other than
// 1.0); back and forward need a window that can go that way. Every other command
// follows its requirement, where a page command still runs before the page has
// reported its state if a window is open and the command has a fallback path.
bool isEnabled(MenuCommand command, const MenuContext& context);

}  // namespace halcyra

/*
 * Builds Paths from a hand-written environment map and an optional bundle resources folder, then
 * compares each resulting path with a literal or with one composed at run time. The expected
 * values show the dependencies: node, the web server script and python hang off the resources
 * folder, and logs off home, so moving either base moves what lies below it. A variable that names
 * one of them directly wins over that. The last test uses the shared Paths::live() instead of a
 * hand-built object.
 */
#include "core/supervision/Paths.h"

#include <gtest/gtest.h>

#include "core/platform/UserAccount.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

TEST(Paths, DefaultsComeFromTheBundleAndTheXdgDataFolder) {
    Paths paths({{"XDG_DATA_HOME", "/xdg/data"}}, fs::path("/opt/Halcyra.app/Contents/Resources"));
    EXPECT_EQ(paths.resources, "/opt/Halcyra.app/Contents/Resources");
    EXPECT_EQ(paths.home, "/xdg/data/Halcyra");
    EXPECT_EQ(paths.node, "/opt/Halcyra.app/Contents/Resources/node");
    EXPECT_EQ(paths.webServerJs, "/opt/Halcyra.app/Contents/Resources/web/server.js");
    EXPECT_EQ(paths.python, "/opt/Halcyra.app/Contents/Resources/python/bin/python");
    EXPECT_EQ(paths.logs, "/xdg/data/Halcyra/logs");
}

TEST(Paths, InvalidXdgDataHomeFallsBackToTheHomeFolder) {
    const auto expected = userHomeDirectory() / ".local/share/Halcyra";
    // An empty and a relative value both count as unset, so all three calls agree: for a home
    // folder /home/u each gives /home/u/.local/share/Halcyra.
    for (const char* value : {"", "relative/data"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Paths::defaultDataFolder({{"XDG_DATA_HOME", value}}), expected);
    }
    EXPECT_EQ(Paths::defaultDataFolder({}), expected);
}

TEST(Paths, WithoutBundleResourcesTheCurrentFolderStandsIn) {
    // The expected paths are built from current_path() at run time, because the folder the tests
    // are started in is not fixed.
    Paths paths({}, std::nullopt);
    EXPECT_EQ(paths.resources, fs::current_path());
    EXPECT_EQ(paths.node, fs::current_path() / "node");
}

TEST(Paths, OverridesReplaceDefaultsAndRuntimesFollowOverriddenResources) {
    // The variable wins over the bundle folder passed beside it, and node follows: /res/node, not
    // /bundle/Resources/node.
    Paths resourcesOnly({{"HALCYRA_RESOURCES", "/res"}}, fs::path("/bundle/Resources"));
    EXPECT_EQ(resourcesOnly.node, "/res/node");
    EXPECT_EQ(resourcesOnly.webServerJs, "/res/web/server.js");

    Paths all({{"HALCYRA_RESOURCES", "/res"},
               {"HALCYRA_HOME", "~/data"},
               {"HALCYRA_NODE", "/n/node"},
               {"HALCYRA_WEB_SERVER_JS", "/w/s.js"},
               {"HALCYRA_PYTHON", "/p/python3"}},
              std::nullopt);
    // No tilde expansion: "~" is a folder name like any other, under the current folder.
    EXPECT_EQ(all.home, fs::current_path() / "~/data");
    EXPECT_EQ(all.logs, fs::current_path() / "~/data/logs");
    EXPECT_EQ(all.node, "/n/node");
    EXPECT_EQ(all.webServerJs, "/w/s.js");
    EXPECT_EQ(all.python, "/p/python3");
}

TEST(Paths, EmptyOverrideKeepsTheDefault) {
    // An empty HALCYRA_NODE taken literally would leave node an empty path; it counts as unset
    // instead.
    Paths paths({{"HALCYRA_NODE", ""}, {"XDG_DATA_HOME", "/x"}}, fs::path("/r"));
    EXPECT_EQ(paths.node, "/r/node");
    EXPECT_EQ(paths.home, "/x/Halcyra");
}

TEST(Paths, LiveIsComputedOnce) {
    // Addresses are compared, not contents: two separately computed but equal objects would fail
    // here.
    EXPECT_EQ(&Paths::live(), &Paths::live());
    // The real environment decides what live() holds, so just the relation between its fields can
    // be checked.
    EXPECT_EQ(Paths::live().logs, Paths::live().home / "logs");
}

}  // namespace
}  // namespace halcyra

/*
 * Checks how facts about the processes holding a port become a decision to use the port, take it
 * back or leave it alone. The tests climb in steps: first which bundle a path lies in, then
 * whether an executable is the app itself, then who owns a process, and last what to do about all
 * holders of a port together. The later answers show the earlier ones, since a reason such as
 * "runs from /opt/Halcyra.app" names the bundle that was found. The facts are made up by hand and
 * each table row stands alone, so rows can be added or moved freely.
 */
#include "core/supervision/ServerOwnership.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

using Holder = ServerOwnership::Holder;
using Owner = ServerOwnership::Owner;
using PortDecision = ServerOwnership::PortDecision;

// Optional because the calls below also take an absent own path, for a shell that does not run
// from a bundle.
const std::optional<std::string> ownBundle = "/opt/Halcyra.app";
// Handed to decide as the id of the shell that asks. A server whose parent has this id does not
// belong to another running copy.
constexpr std::int32_t shellPid = 1000;

// The defaults are neutral: "/" lies in no bundle, and start time 111 differs from the 777 in the
// records below, so a process matches a record only where a case asks for it.
ProcessFacts process(std::int32_t pid, std::int32_t ppid, std::string executable,
                     std::string cwd = "/", std::uint64_t startTime = 111, std::string name = "") {
    ProcessFacts facts;
    facts.pid = pid;
    facts.ppid = ppid;
    // The process leads its own group, so group and process id are the same number.
    facts.pgid = pid;
    facts.startTime = startTime;
    facts.executablePath = std::move(executable);
    facts.cwd = std::move(cwd);
    facts.name = std::move(name);
    return facts;
}

// A web server's runtime inside the own bundle, started by `ppid`.
ProcessFacts bundledNode(std::int32_t pid, std::int32_t ppid) {
    // Executable and working folder both lie in the own bundle. The executable is looked at first,
    // which is why the reasons expected for these processes say "runs from" and not "works in".
    return process(pid, ppid, "/opt/Halcyra.app/Contents/Resources/node/bin/node",
                   "/opt/Halcyra.app/Contents/Resources/web");
}

// A bundle matches by whole path components, with letter case respected. "/opt/Halcyra.app.old"
// starts with the text of the own path, but the next character is "." and not "/", so it lies
// outside. Where the usual name occurs twice, the outermost one is the answer:
// "/a/Halcyra.app/b/Halcyra.app/c" gives "/a/Halcyra.app". A relative path gives none.
TEST(ServerOwnership, FindsTheBundleAPathLiesIn) {
    struct Case {
        const char* path;
        // None stands for a shell without a bundle. Then only the usual folder name can match.
        std::optional<std::string> own;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", ownBundle, std::nullopt},
        {"/opt/Halcyra.app", ownBundle, "/opt/Halcyra.app"},
        {"/opt/Halcyra.app/Contents/MacOS/Halcyra", ownBundle, "/opt/Halcyra.app"},
        // A trailing "/" on the own path changes nothing, and is not part of the answer.
        {"/opt/Halcyra.app/Contents/Resources/node", "/opt/Halcyra.app/", "/opt/Halcyra.app"},
        {"/opt/Halcyra.app", "/opt/Halcyra.app/", "/opt/Halcyra.app"},
        // A renamed copy is recognised only as the own bundle.
        {"/home/u/Apps/QA Shell.app/Contents/Resources/node", "/home/u/Apps/QA Shell.app",
         "/home/u/Apps/QA Shell.app"},
        {"/home/u/Apps/QA Shell.app/Contents/Resources/node", std::nullopt, std::nullopt},
        // Another copy under the usual name, on another volume.
        {"/media/usb/Halcyra.app/Contents/Resources/node/bin/node", ownBundle,
         "/media/usb/Halcyra.app"},
        {"/media/usb/Halcyra.app", ownBundle, "/media/usb/Halcyra.app"},
        {"/a/Halcyra.app/b/Halcyra.app/c", std::nullopt, "/a/Halcyra.app"},
        // Neighbours of the own bundle and near-misses of the name.
        {"/opt/Halcyra.app.old/Contents/MacOS/Halcyra", ownBundle, std::nullopt},
        {"/opt/Halcyra.appx/node", ownBundle, std::nullopt},
        {"/opt/halcyra.app/Contents/MacOS/Halcyra", ownBundle, std::nullopt},
        {"Halcyra.app/Contents", std::nullopt, std::nullopt},
        {"/usr/bin/node", ownBundle, std::nullopt},
        // An empty own path, or the root folder, is not used.
        {"/usr/bin/node", "", std::nullopt},
        {"/usr/bin/node", "/", std::nullopt},
        {"/x/Halcyra.app/y", "/", "/x/Halcyra.app"},
    };
    for (const auto& c : cases) {
        // The placeholder tells an absent own path from an empty one in a failure message. Both
        // occur in the table.
        SCOPED_TRACE(std::string(c.path) + " in " + c.own.value_or("(none)"));
        EXPECT_EQ(ServerOwnership::halcyraBundle(c.path, c.own), c.expected);
    }
}

// Two things must hold: the path lies in a known bundle, and it goes on to a program in
// Contents/MacOS. The bundled node fails the second test, so a web server is not mistaken for an
// app, and the MacOS folder itself fails it too.
TEST(ServerOwnership, RecognisesRunningCopiesByTheirExecutable) {
    struct Case {
        const char* executable;
        std::optional<std::string> own;
        bool expected;
    };
    const Case cases[] = {
        {"/opt/Halcyra.app/Contents/MacOS/Halcyra", ownBundle, true},
        {"/media/usb/Halcyra.app/Contents/MacOS/Halcyra", ownBundle, true},
        {"/home/u/QA Shell.app/Contents/MacOS/Halcyra", "/home/u/QA Shell.app", true},
        {"/home/u/QA Shell.app/Contents/MacOS/Halcyra", ownBundle, false},
        {"/opt/Halcyra.app/Contents/Resources/node/bin/node", ownBundle, false},
        {"/opt/Halcyra.app/Contents/MacOS", ownBundle, false},
        {"/usr/bin/bash", ownBundle, false},
        {"", ownBundle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        // Ids 1 and 0 are the same for every row, so only the executable and the own path can
        // change the answer.
        EXPECT_EQ(ServerOwnership::isHalcyraApp(process(1, 0, c.executable), c.own), c.expected);
    }
}

// Evidence is tried in a fixed order: the record, then the executable's bundle, then the working
// folder's bundle. Without any of them the process is foreign. Rows with evidence of two kinds pin
// that order through the reason they expect.
TEST(ServerOwnership, TellsWhoOwnsAProcess) {
    // The bundle path is no ".app" folder, so a reason that names /tmp/build/out can only come
    // from the record. A match needs both pid 500 and start time 777. With 778 the id has been
    // handed to a new process, and the record says nothing about that one.
    const ServerRecord record{.pid = 500,
                              .startTime = 777,
                              .port = 31100,
                              .bundlePath = "/tmp/build/out",
                              .version = std::nullopt,
                              .build = std::nullopt,
                              .appPid = 400};
    struct Case {
        const char* name;
        ProcessFacts facts;
        std::optional<ServerRecord> record;
        Owner expected;
    };
    const Case cases[] = {
        {"the record's server, whatever its bundle path",
         process(500, 1, "/usr/bin/node", "/srv", 777), record,
         Owner::halcyra("the server Halcyra started earlier (pid 500, from /tmp/build/out)")},
        {"the record wins over the executable",
         process(500, 1, "/media/usb/Halcyra.app/Contents/Resources/node", "/", 777), record,
         Owner::halcyra("the server Halcyra started earlier (pid 500, from /tmp/build/out)")},
        {"same id, other start time: a recycled id", process(500, 1, "/usr/bin/node", "/srv", 778),
         record, Owner::foreign()},
        {"executable in another copy",
         process(501, 1, "/media/usb/Halcyra.app/Contents/Resources/node/bin/node", "/"), record,
         Owner::halcyra("runs from /media/usb/Halcyra.app")},
        {"executable wins over the working folder",
         process(502, 1, "/media/usb/Halcyra.app/node", "/opt/Halcyra.app/Contents/Resources/web"),
         std::nullopt, Owner::halcyra("runs from /media/usb/Halcyra.app")},
        {"working folder in the own bundle",
         process(503, 1, "/usr/bin/node", "/opt/Halcyra.app/Contents/Resources/web"), std::nullopt,
         Owner::halcyra("works in /opt/Halcyra.app")},
        {"nothing of ours", process(504, 1, "/usr/bin/python3", "/home/u"), record,
         Owner::foreign()},
        {"nothing readable", process(505, 1, "", ""), std::nullopt, Owner::foreign()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ServerOwnership::owner(c.facts, ownBundle, c.record), c.expected);
    }
}

// An empty list means the port is free. One holder that is foreign, or that serves another running
// copy, turns the whole answer into a fallback. Only when all holders are stale Halcyra servers
// are they reclaimed, with ids and reasons in the order given.
TEST(ServerOwnership, DecidesWhatToDoWithThePort) {
    const ServerRecord record{.pid = 500,
                              .startTime = 777,
                              .port = 31100,
                              .bundlePath = "/tmp/build/out",
                              .version = "1.0",
                              .build = "abc",
                              .appPid = 400};
    // A live app in another bundle. Its id is neither the asking shell's nor init's, so the server
    // it started counts as in use and must not be stopped.
    const ProcessFacts otherCopy =
        process(900, 1, "/media/usb/Halcyra.app/Contents/MacOS/Halcyra", "/");
    // Also an app by its executable, but with the asking shell's own id, so its child is reclaimed
    // and not taken for another copy's server.
    const ProcessFacts shell = process(shellPid, 1, "/opt/Halcyra.app/Contents/MacOS/Halcyra");
    const ProcessFacts python = process(77, 1, "/usr/bin/python3", "/srv");

    struct Case {
        const char* name;
        // Each holder pairs the process on the port with the facts of its parent, or none where
        // the parent is not known. An unknown parent does not protect a server from being
        // reclaimed.
        std::vector<Holder> holders;
        // Rows without a record must find the owner from the paths alone.
        std::optional<ServerRecord> record;
        PortDecision expected;
    };
    // The init row gives process 1 the executable of the app on purpose, so that the id alone has
    // to rule it out as a running copy. In the mixed row, 905 could be stopped, but python would
    // still hold the port, so stopping it would gain nothing. In the last row 500 is known from
    // the record and 906 from its working folder, and their reasons are joined by "; ".
    const Case cases[] = {
        {"nobody holds it", {}, record, PortDecision::free()},
        {"only the record's server, from a folder that is no bundle",
         {{process(500, 1, "/usr/bin/node", "/srv", 777), std::nullopt}},
         record,
         PortDecision::reclaim(
             {500},
             "a Halcyra web server left running from an earlier launch: pid 500 "
             "the server Halcyra started earlier (pid 500, from /tmp/build/out)")},
        {"a foreign program",
         {{python, std::nullopt}},
         record,
         PortDecision::fallback("Port 31100 is used by another program (/usr/bin/python3, pid 77), "
                                "so Halcyra left it alone.")},
        {"a foreign program whose executable cannot be read is named by its name",
         {{process(78, 1, "", "", 1, "nginx"), std::nullopt}},
         std::nullopt,
         PortDecision::fallback(
             "Port 31100 is used by another program (nginx, pid 78), so Halcyra left it alone.")},
        {"the server of another copy that is still running",
         {{process(901, 900, "/media/usb/Halcyra.app/Contents/Resources/node/bin/node"),
           otherCopy}},
         record,
         PortDecision::fallback("Port 31100 is used by another running Halcyra (app pid 900), so "
                                "this one left it alone.")},
        {"a server whose parent is this shell",
         {{bundledNode(902, shellPid), shell}},
         std::nullopt,
         PortDecision::reclaim({902},
                               "a Halcyra web server left running from an earlier launch: pid 902 "
                               "runs from /opt/Halcyra.app")},
        {"a server adopted by init",
         {{bundledNode(903, 1), process(1, 0, "/opt/Halcyra.app/Contents/MacOS/Halcyra")}},
         std::nullopt,
         PortDecision::reclaim({903},
                               "a Halcyra web server left running from an earlier launch: pid 903 "
                               "runs from /opt/Halcyra.app")},
        {"a server whose parent is a shell of another kind",
         {{bundledNode(904, 60), process(60, 1, "/usr/bin/bash")}},
         std::nullopt,
         PortDecision::reclaim({904},
                               "a Halcyra web server left running from an earlier launch: pid 904 "
                               "runs from /opt/Halcyra.app")},
        {"a stale server, then a foreign one: nothing is stopped",
         {{bundledNode(905, 1), std::nullopt}, {python, std::nullopt}},
         std::nullopt,
         PortDecision::fallback("Port 31100 is used by another program (/usr/bin/python3, pid 77), "
                                "so Halcyra left it alone.")},
        {"two stale servers, in the given order",
         {{process(500, 1, "/usr/bin/node", "/srv", 777), std::nullopt},
          {process(906, 1, "/usr/bin/node", "/opt/Halcyra.app/Contents/Resources/web"),
           std::nullopt}},
         record,
         PortDecision::reclaim(
             {500, 906},
             "a Halcyra web server left running from an earlier launch: pid 500 the server "
             "Halcyra started earlier (pid 500, from /tmp/build/out); pid 906 works in "
             "/opt/Halcyra.app")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The port given here is the one that the fallback sentences name.
        EXPECT_EQ(ServerOwnership::decide(31100, c.holders, shellPid, ownBundle, c.record),
                  c.expected);
    }
}

TEST(ServerOwnership, RecognisesTheOwnBundleGivenWithATrailingSlash) {
    // This name is not the usual one, so only the own path can identify the bundle. The slash must
    // be dropped before paths are compared, or nothing beneath the folder would match.
    const std::optional<std::string> slashed = "/home/u/QA Shell.app/";
    // The executable lies outside every bundle, which leaves the working folder as the only
    // evidence.
    const Holder holder{process(42, 1, "/usr/bin/node", "/home/u/QA Shell.app/Contents/Resources"),
                        std::nullopt};
    EXPECT_EQ(ServerOwnership::decide(8080, {holder}, shellPid, slashed, std::nullopt),
              PortDecision::reclaim({42},
                                    "a Halcyra web server left running from an earlier launch: "
                                    "pid 42 works in /home/u/QA Shell.app"));
}

}  // namespace
}  // namespace halcyra

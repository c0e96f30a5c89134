/*
 * Checks how a staged app bundle takes the place of the installed one, and how a later start
 * tidies up after a swap that was cut short. A StagedUpdate stays pending until it is installed or
 * discarded, and recoverLeftovers then deals with what earlier processes left in the same folder.
 * Real folder trees are used, and the word in each bundle's executable tells which copy ended up
 * where. The last tests fork a child and kill it, since a lock or a half-done swap has to be
 * judged after its process is gone.
 */
#include "core/update/StagedUpdate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// One item serves all tests, because the results checked below depend on the folders and not on
// these values.
UpdateItem item() {
    return UpdateItem{.version = "1.4.0",
                      .build = "140",
                      .url = *Url::parse("https://example.com/Halcyra-1.4.0.zip"),
                      .length = 10,
                      .edSignature = "c2ln"};
}

// The smallest tree that passes for a bundle here: one executable whose content is the marker.
void makeBundle(const fs::path& bundle, const std::string& marker) {
    fs::create_directories(bundle / "Contents/MacOS");
    test::writeFile(bundle / "Contents/MacOS/Halcyra", marker);
}

std::string markerOf(const fs::path& bundle) {
    return test::readFile(bundle / "Contents/MacOS/Halcyra");
}

class StagedUpdateTest : public ::testing::Test {
protected:
    // Runs anew for each test, so each starts with an "old" bundle in place and a "new" one
    // staged.
    StagedUpdateTest() {
        makeBundle(bundle_, "old");
        makeBundle(staging_ / "Halcyra.app", "new");
    }

    // Everything in the Applications folder, by name.
    std::set<std::string> applications() const {
        std::set<std::string> names;
        // Names with a leading dot are listed too, so staging folders and bundles set aside cannot
        // go unnoticed.
        for (const auto& entry : fs::directory_iterator(dir_ / "Applications")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Must stay the first member: members are initialised in the order of their declaration, and
    // both paths below are built from this one.
    test::TempDir dir_;
    fs::path bundle_ = dir_ / "Applications/Halcyra.app";
    // Staged beside the bundle, so the swap stays within one file system. A rename cannot cross
    // from one to another.
    fs::path staging_ = dir_ / "Applications/.Halcyra-update-1";
};

TEST_F(StagedUpdateTest, InstallPutsTheNewBundleInPlaceAndLeavesNothingElse) {
    StagedUpdate update(item(), bundle_, staging_);
    ASSERT_TRUE(update.isPending());

    const auto outcome = update.install();

    EXPECT_TRUE(outcome.installed);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(markerOf(bundle_), "new");
    // Neither the staging folder nor the old bundle remains once the swap is done.
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
    EXPECT_FALSE(update.isPending());
}

TEST_F(StagedUpdateTest, InstallRunsOnce) {
    StagedUpdate update(item(), bundle_, staging_);
    ASSERT_TRUE(update.install().installed);
    // A bundle put there since (by the person, say) is not replaced again.
    fs::remove_all(bundle_);
    makeBundle(bundle_, "mine");

    const auto again = update.install();

    EXPECT_FALSE(again.installed);
    // No failure and not installed: with nothing pending, a second call is no error and touches
    // nothing.
    EXPECT_EQ(again.failure, std::nullopt);
    EXPECT_EQ(markerOf(bundle_), "mine");
}

TEST_F(StagedUpdateTest, ANewBundleThatCannotMoveInPutsTheOldOneBack) {
    // The staging folder itself stays, but the bundle in it is gone, so the rename finds no
    // source.
    fs::remove_all(staging_ / "Halcyra.app");
    StagedUpdate update(item(), bundle_, staging_);

    const auto outcome = update.install();

    EXPECT_FALSE(outcome.installed);
    EXPECT_EQ(outcome.failure, "The update could not be installed: No such file or directory.");
    EXPECT_EQ(markerOf(bundle_), "old");
    // The failed attempt also clears its staging folder away.
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
}

TEST_F(StagedUpdateTest, WithoutABundleInPlaceTheUpdateGoes) {
    fs::remove_all(bundle_);
    StagedUpdate update(item(), bundle_, staging_);

    const auto outcome = update.install();

    EXPECT_FALSE(outcome.installed);
    EXPECT_EQ(outcome.failure, "The update could not be installed: No such file or directory.");
    // The staged bundle is dropped although it was whole. An update replaces a bundle and does not
    // create one where none stands.
    EXPECT_TRUE(applications().empty());
    EXPECT_FALSE(update.isPending());
}

TEST_F(StagedUpdateTest, DiscardRemovesTheStagingFolderAndEndsThePendingInstall) {
    StagedUpdate update(item(), bundle_, staging_);
    update.discard();

    EXPECT_FALSE(update.isPending());
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
    // Installing after a discard is allowed and does nothing.
    EXPECT_FALSE(update.install().installed);
    EXPECT_EQ(markerOf(bundle_), "old");
}

TEST_F(StagedUpdateTest, LeftoversOfEarlierRunsGoButNothingElse) {
    makeBundle(dir_ / "Applications/.Halcyra-old-2", "older");
    test::writeFile(dir_ / "Applications/Notes.txt", "mine");

    // No StagedUpdate is alive in this test, so the staging folder made by the fixture counts as
    // left behind, like the older bundle. Notes.txt matches neither kind of name and stays.
    StagedUpdate::recoverLeftovers(bundle_);

    EXPECT_EQ(applications(), (std::set<std::string>{"Halcyra.app", "Notes.txt"}));
    EXPECT_EQ(markerOf(bundle_), "old");
}

TEST_F(StagedUpdateTest, AnOldBundleGoesBackWhileNoBundleIsInPlace) {
    // Leaves the folder as a two-step swap does when it stops halfway: the path is empty and the
    // old bundle is set aside.
    fs::rename(bundle_, dir_ / "Applications/.Halcyra-old-2");

    StagedUpdate::recoverLeftovers(bundle_);

    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
    // The bundle set aside is preferred to the staged one, which is deleted.
    EXPECT_EQ(markerOf(bundle_), "old");
}

TEST_F(StagedUpdateTest, WithNoBundleAnywhereEveryCopyIsKept) {
    fs::remove_all(bundle_);

    StagedUpdate::recoverLeftovers(bundle_);

    // The staged copy is the last one there is, so it is neither deleted nor moved into place.
    EXPECT_EQ(applications(), std::set<std::string>{".Halcyra-update-1"});
}

TEST_F(StagedUpdateTest, TheRunningBundleIsNeverALeftoverWhateverItsName) {
    const fs::path running = dir_ / "Applications/.Halcyra-old-2";
    fs::rename(bundle_, running);
    makeBundle(bundle_, "new");

    // The path passed in is that of the running bundle. Its name looks like a leftover, but it
    // must survive, while the staging folder is still removed.
    StagedUpdate::recoverLeftovers(running);

    EXPECT_EQ(applications(), (std::set<std::string>{".Halcyra-old-2", "Halcyra.app"}));
}

TEST_F(StagedUpdateTest, AnUpdateWaitingInThisProcessIsNoLeftover) {
    // While this object lives, its staging folder is in use, and recovery has to pass over it.
    StagedUpdate update(item(), bundle_, staging_);

    StagedUpdate::recoverLeftovers(bundle_);

    EXPECT_EQ(applications(), (std::set<std::string>{".Halcyra-update-1", "Halcyra.app"}));
    // Recovery must leave the update usable as well, not just its folder present.
    EXPECT_TRUE(update.install().installed);
    EXPECT_EQ(markerOf(bundle_), "new");
}

// Every rename the install makes, with whether a whole bundle stood at the path
// right after it; `refuseExchange` plays a file system without RENAME_EXCHANGE.
struct RenameWatch {
    fs::path bundle;
    bool refuseExchange = false;
    // One entry for each rename that was really tried. A refused exchange returns earlier and adds
    // none.
    std::vector<bool> bundleAfterEach;

    // The function returned holds a pointer to this watch, so the watch must outlive the update.
    // The tests declare it first for that reason.
    StagedUpdate::Rename rename() {
        return [this](const fs::path& from, const fs::path& to, unsigned flags) {
            // EINVAL is what Linux reports when a file system does not support the flag. The
            // result is 0 or an errno value, as from systemRename.
            if (refuseExchange && (flags & RENAME_EXCHANGE) != 0) return EINVAL;
            const int error = StagedUpdate::systemRename(from, to, flags);
            // Looks for the file inside, since a folder alone would not prove that a whole bundle
            // is there.
            bundleAfterEach.push_back(fs::exists(bundle / "Contents/MacOS/Halcyra"));
            return error;
        };
    }
};

TEST_F(StagedUpdateTest, TheSwapIsOneExchangeSoABundleAlwaysStandsAtThePath) {
    RenameWatch watch{bundle_};
    StagedUpdate update(item(), bundle_, staging_, watch.rename());

    const auto outcome = update.install();

    EXPECT_TRUE(outcome.installed);
    EXPECT_FALSE(outcome.inTwoSteps);
    // A single entry means a single rename, and the bundle was there right after it.
    EXPECT_EQ(watch.bundleAfterEach, std::vector<bool>{true});
    EXPECT_EQ(markerOf(bundle_), "new");
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
}

TEST_F(StagedUpdateTest, WithoutExchangeTheSwapTakesTwoRenamesAndSaysSo) {
    RenameWatch watch{bundle_, true};
    StagedUpdate update(item(), bundle_, staging_, watch.rename());

    const auto outcome = update.install();

    EXPECT_TRUE(outcome.installed);
    EXPECT_TRUE(outcome.inTwoSteps);
    // The first rename moves the old bundle aside, so the path is empty for a moment. The second
    // moves the new one in.
    EXPECT_EQ(watch.bundleAfterEach, (std::vector<bool>{false, true}));
    EXPECT_EQ(markerOf(bundle_), "new");
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
}

// The process is killed (SIGKILL) right after the swap's first step; the next start
// finds one whole bundle at the path and nothing else.
TEST_F(StagedUpdateTest, ASwapKilledAfterItsFirstStepIsRecoveredAtTheNextStart) {
    struct Case {
        const char* name;
        bool refuseExchange;
        // The bundle a start finds at the path once it has recovered.
        const char* recovered;
    };
    // After an exchange the new bundle is already in place and is kept. After the first of two
    // renames only the old one had been in use, so it goes back and the staged one is dropped.
    for (const Case c : {Case{"exchange", false, "new"}, Case{"two renames", true, "old"}}) {
        SCOPED_TRACE(c.name);
        // Each round needs the starting tree again, because the round before has changed it.
        fs::remove_all(dir_ / "Applications");
        makeBundle(bundle_, "old");
        makeBundle(staging_ / "Halcyra.app", "new");

        // The child works on the same folders, so what it has done on disk stays after its death.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StagedUpdate update(item(), bundle_, staging_,
                                [&](const fs::path& from, const fs::path& to, unsigned flags) {
                                    if (c.refuseExchange && (flags & RENAME_EXCHANGE) != 0) {
                                        return EINVAL;
                                    }
                                    // The rename is finished before the signal is raised, so the
                                    // disk shows exactly the state after step one. SIGKILL cannot
                                    // be caught, so no destructor or clean-up runs in the child.
                                    const int error = StagedUpdate::systemRename(from, to, flags);
                                    ::raise(SIGKILL);
                                    return error;
                                });
            update.install();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Proves that the child died in the hook. Had install returned, the child would have
        // exited with 0 and the checks below would mean nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        if (!c.refuseExchange) {
            // Killed with the new bundle in place; the old one waits in the staging folder.
            EXPECT_EQ(markerOf(bundle_), "new");
        } else {
            // Killed between the two renames: no bundle at the path, the old one aside.
            EXPECT_FALSE(fs::exists(bundle_));
        }

        StagedUpdate::recoverLeftovers(bundle_);

        EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
        EXPECT_EQ(markerOf(bundle_), c.recovered);
    }
}

// The lock on a staging folder lives as long as the process that staged it: another
// shell's start leaves it alone, and takes it once that process was killed.
TEST_F(StagedUpdateTest, AnUpdateWaitingInAnotherShellIsKeptUntilThatShellIsGone) {
    // The pipe lets the child say when its update exists. Without it the parent could look for
    // leftovers before the lock is taken.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(ready[0]);
        // The byte is written only after this line, so the lock is held when the parent reads it.
        // The child then sleeps and keeps the lock until it is killed.
        StagedUpdate update(item(), bundle_, staging_);
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child is ready. The parent has closed its own writing end, so if the child
    // dies early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    StagedUpdate::recoverLeftovers(bundle_);
    EXPECT_EQ(applications(), (std::set<std::string>{".Halcyra-update-1", "Halcyra.app"}));

    ::kill(other, SIGKILL);
    // Sending the signal does not wait for its effect. Only once the child has been reaped is it
    // certain that its lock is gone.
    ASSERT_EQ(::waitpid(other, nullptr, 0), other);
    StagedUpdate::recoverLeftovers(bundle_);
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
}

}  // namespace
}  // namespace halcyra

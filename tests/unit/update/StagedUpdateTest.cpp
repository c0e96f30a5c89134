#include "core/update/StagedUpdate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

UpdateItem item() {
    return UpdateItem{.version = "1.4.0",
                      .build = "140",
                      .url = *Url::parse("https://example.com/Halcyra-1.4.0.zip"),
                      .length = 10,
                      .edSignature = "c2ln"};
}

void makeBundle(const fs::path& bundle, const std::string& marker) {
    fs::create_directories(bundle / "Contents/MacOS");
    test::writeFile(bundle / "Contents/MacOS/Halcyra", marker);
}

std::string markerOf(const fs::path& bundle) {
    return test::readFile(bundle / "Contents/MacOS/Halcyra");
}

class StagedUpdateTest : public ::testing::Test {
protected:
    StagedUpdateTest() {
        makeBundle(bundle_, "old");
        makeBundle(staging_ / "Halcyra.app", "new");
    }

    // Everything in the Applications folder, by name.
    std::set<std::string> applications() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "Applications")) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    test::TempDir dir_;
    fs::path bundle_ = dir_ / "Applications/Halcyra.app";
    fs::path staging_ = dir_ / "Applications/.Halcyra-update-1";
};

TEST_F(StagedUpdateTest, InstallPutsTheNewBundleInPlaceAndLeavesNothingElse) {
    StagedUpdate update(item(), bundle_, staging_);
    ASSERT_TRUE(update.isPending());

    const auto outcome = update.install();

    EXPECT_TRUE(outcome.installed);
    EXPECT_EQ(outcome.failure, std::nullopt);
    EXPECT_EQ(markerOf(bundle_), "new");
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
    EXPECT_EQ(again.failure, std::nullopt);
    EXPECT_EQ(markerOf(bundle_), "mine");
}

TEST_F(StagedUpdateTest, ANewBundleThatCannotMoveInPutsTheOldOneBack) {
    fs::remove_all(staging_ / "Halcyra.app");
    StagedUpdate update(item(), bundle_, staging_);

    const auto outcome = update.install();

    EXPECT_FALSE(outcome.installed);
    EXPECT_EQ(outcome.failure, "The update could not be installed: No such file or directory.");
    EXPECT_EQ(markerOf(bundle_), "old");
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
}

TEST_F(StagedUpdateTest, ABundleThatCannotMoveAsideStaysAndTheUpdateGoes) {
    fs::remove_all(bundle_);
    StagedUpdate update(item(), bundle_, staging_);

    const auto outcome = update.install();

    EXPECT_FALSE(outcome.installed);
    EXPECT_EQ(outcome.failure, "The update could not be installed: " + bundle_.string() +
                                   " could not be moved aside (No such file or directory).");
    EXPECT_TRUE(applications().empty());
    EXPECT_FALSE(update.isPending());
}

TEST_F(StagedUpdateTest, DiscardRemovesTheStagingFolderAndEndsThePendingInstall) {
    StagedUpdate update(item(), bundle_, staging_);
    update.discard();

    EXPECT_FALSE(update.isPending());
    EXPECT_EQ(applications(), std::set<std::string>{"Halcyra.app"});
    EXPECT_FALSE(update.install().installed);
    EXPECT_EQ(markerOf(bundle_), "old");
}

TEST_F(StagedUpdateTest, LeftoversOfEarlierRunsGoButNothingElse) {
    makeBundle(dir_ / "Applications/.Halcyra-old-2", "older");
    test::writeFile(dir_ / "Applications/Notes.txt", "mine");

    StagedUpdate::removeLeftovers(bundle_);

    EXPECT_EQ(applications(), (std::set<std::string>{"Halcyra.app", "Notes.txt"}));
}

TEST_F(StagedUpdateTest, AnOldBundleIsKeptWhileNoBundleIsInPlace) {
    fs::rename(bundle_, dir_ / "Applications/.Halcyra-old-2");

    StagedUpdate::removeLeftovers(bundle_);

    EXPECT_EQ(applications(), std::set<std::string>{".Halcyra-old-2"});
}

TEST_F(StagedUpdateTest, TheRunningBundleIsNeverALeftoverWhateverItsName) {
    const fs::path running = dir_ / "Applications/.Halcyra-old-2";
    fs::rename(bundle_, running);
    makeBundle(bundle_, "new");

    StagedUpdate::removeLeftovers(running);

    EXPECT_EQ(applications(), (std::set<std::string>{".Halcyra-old-2", "Halcyra.app"}));
}

}  // namespace
}  // namespace halcyra

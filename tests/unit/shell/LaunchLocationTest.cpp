/*
 * Checks how the place a bundle runs from is judged, worded and acted on. The pure rules are fed
 * plain path strings and flags through tables, so most paths named here need not exist. The later
 * tests build real folders, links and extended attributes under a temporary folder, because there
 * the answer depends on the file system. Tables whose rows carry a name run as parameterized
 * tests, one test per row; shorter lists are looped over inside a single test with a trace naming
 * the row.
 */
#include "core/shell/LaunchLocation.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/CaseNames.h"
#include "support/TempDir.h"

namespace halcyra {

// Problems read by name in failure messages rather than as numbers.
[[maybe_unused]] static void PrintTo(LaunchLocationProblem problem, std::ostream* out) {
    *out << rawValue(problem);
}

namespace {

namespace fs = std::filesystem;
using Problem = LaunchLocationProblem;
using test::caseName;
using test::PrintTo;

// Checks both directions for each name, since a stored or sent value is only useful if it reads
// back as the same problem.
TEST(LaunchLocationProblem, RawValuesRoundTripAndNothingElseIsRead) {
    // The texts are spelled out rather than derived, so renaming a raw value fails here. A new
    // problem needs its own row, because the loop covers only what is listed.
    const std::vector<std::pair<Problem, std::string_view>> names{
        {Problem::translocated, "translocated"}, {Problem::readOnlyVolume, "readOnlyVolume"},
        {Problem::downloads, "downloads"},       {Problem::desktop, "desktop"},
        {Problem::documents, "documents"},
    };
    for (const auto& [problem, raw] : names) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(rawValue(problem), raw);
        EXPECT_EQ(launchLocationProblemFromRaw(raw), problem);
    }
    // Near misses of real names: "Downloads" and "readonlyvolume" differ in letter case only, "
    // desktop" and "documents " by one space. The parser must neither trim nor fold case, and
    // empty text is no problem at all rather than a default one.
    for (const std::string_view unknown :
         {"", "Downloads", "readonlyvolume", " desktop", "documents ", "trash"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(launchLocationProblemFromRaw(unknown), std::nullopt);
    }
}

// Ties three functions together: the explanation is the sentence for one problem, the notice is
// that sentence plus shared advice, and trashesOriginal is false for readOnlyVolume alone among
// these rows.
TEST(LaunchLocationProblem, ExplanationsNameThePlaceAndOnlyAReadOnlyCopyIsKept) {
    struct Case {
        Problem problem;
        std::string_view explanation;
        bool trashes;
    };
    // Adjacent string literals join into one, so the space before a closing quote is part of the
    // expected text; losing it would run two words together.
    const std::vector<Case> cases{
        {Problem::translocated,
         "The system is running Halcyra from a temporary read-only copy because it was opened "
         "where it was downloaded.",
         true},
        {Problem::readOnlyVolume,
         "Halcyra is running from a read-only disk, so it cannot keep its files next to it.",
         false},
        {Problem::downloads, "Halcyra is running from your Downloads folder.", true},
        {Problem::desktop, "Halcyra is running from your Desktop.", true},
        {Problem::documents, "Halcyra is running from your Documents folder.", true},
    };
    // The leading space separates the advice from the full stop of the explanation. The notice
    // adds nothing between the two, so it has to be part of this text.
    const std::string advice =
        " If Halcyra starts slowly or cannot open your files, quit it, move it to Applications "
        "and open it from there.";
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.problem));
        EXPECT_EQ(explanation(c.problem), c.explanation);
        EXPECT_EQ(trashesOriginal(c.problem), c.trashes);
        // The explanation is turned into a std::string first because a string_view cannot simply
        // be added to a string with +.
        EXPECT_EQ(LaunchLocation::notice(c.problem), std::string(c.explanation) + advice);
    }
}

// One row for LaunchLocation::problem: the four inputs in the order they are passed, then the
// answer. No value means the location is fine.
struct ProblemCase {
    const char* name;
    // Passed on exactly as written, with its dots, doubled slashes or tilde, since bringing it
    // into plain form is part of what is tested.
    std::string bundle;
    std::string home;
    // What the caller already knows about translocation. False does not rule it out: a path with
    // an AppTranslocation folder above the bundle still counts as translocated.
    bool translocated;
    bool readOnly;
    std::optional<Problem> expected;
};

// Holds no state of its own; it gives TEST_P and INSTANTIATE_TEST_SUITE_P a common suite name to
// meet under. Both must name this same class, or the rows are not run by the test.
class LaunchLocationProblemFor : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(LaunchLocationProblemFor, Path) {
    const ProblemCase& c = GetParam();
    EXPECT_EQ(LaunchLocation::problem(c.bundle, c.home, c.translocated, c.readOnly), c.expected);
}

// Whole folder names are compared, not leading text: "/home/ab/Downloads" begins with "/home/a"
// but lies in another home. The first folder below home decides, so
// "/home/a/Documents/Downloads/Halcyra.app" is documents, not downloads. Dots are resolved before
// comparing: home "/home/b/../a/." becomes "/home/a", and "/home/a/Downloads/../Halcyra.app"
// becomes "/home/a/Halcyra.app", which is in none of the three folders. Row names become part of
// the test names, so GoogleTest needs them unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    LaunchLocation, LaunchLocationProblemFor,
    ::testing::Values(
        // Where the bundle is found first, then what stops it being judged by its folder.
        ProblemCase{"Downloads", "/home/a/Downloads/Halcyra.app", "/home/a", false, false,
                    Problem::downloads},
        ProblemCase{"Desktop", "/home/a/Desktop/Halcyra.app", "/home/a", false, false,
                    Problem::desktop},
        ProblemCase{"Documents", "/home/a/Documents/Halcyra.app", "/home/a", false, false,
                    Problem::documents},
        ProblemCase{"DeepInDownloads", "/home/a/Downloads/Halcyra 2/x/Halcyra.app", "/home/a",
                    false, false, Problem::downloads},
        ProblemCase{"DownloadsInDocumentsIsDocuments", "/home/a/Documents/Downloads/Halcyra.app",
                    "/home/a", false, false, Problem::documents},
        ProblemCase{"ElsewhereInHome", "/home/a/Apps/Halcyra.app", "/home/a", false, false,
                    std::nullopt},
        ProblemCase{"OutsideHome", "/opt/Halcyra.app", "/home/a", false, false, std::nullopt},
        ProblemCase{"AFolderNamedLikeDownloads", "/home/a/DownloadsArchive/Halcyra.app", "/home/a",
                    false, false, std::nullopt},
        ProblemCase{"TheDownloadsFolderItself", "/home/a/Downloads/", "/home/a", false, false,
                    std::nullopt},
        ProblemCase{"LetterCaseCounts", "/home/a/downloads/Halcyra.app", "/home/a", false, false,
                    std::nullopt},
        ProblemCase{"AnotherPersonsDownloads", "/home/b/Downloads/Halcyra.app", "/home/a", false,
                    false, std::nullopt},
        ProblemCase{"HomeIsAPrefixOfAnotherHome", "/home/ab/Downloads/Halcyra.app", "/home/a",
                    false, false, std::nullopt},

        // Translocation, then a read-only disk, win over any folder.
        ProblemCase{"TranslocatedFlag", "/opt/Halcyra.app", "/home/a", true, false,
                    Problem::translocated},
        ProblemCase{"TranslocationMarkerWithoutTheFlag",
                    "/var/folders/x/T/AppTranslocation/1F2E/d/Halcyra.app", "/home/a", false, false,
                    Problem::translocated},
        ProblemCase{"TranslocatedBeatsReadOnly", "/opt/AppTranslocation/1/Halcyra.app", "/home/a",
                    false, true, Problem::translocated},
        ProblemCase{"TranslocatedBeatsDownloads", "/home/a/Downloads/Halcyra.app", "/home/a", true,
                    true, Problem::translocated},
        ProblemCase{"ReadOnlyOutsideHome", "/media/a/Halcyra/Halcyra.app", "/home/a", false, true,
                    Problem::readOnlyVolume},
        ProblemCase{"ReadOnlyBeatsDownloads", "/home/a/Downloads/Halcyra.app", "/home/a", false,
                    true, Problem::readOnlyVolume},
        ProblemCase{"MarkerMustBeAWholeFolderName", "/opt/MyAppTranslocation/Halcyra.app",
                    "/home/a", false, false, std::nullopt},

        // Both paths are compared in their plain form.
        ProblemCase{"PrivateBeforeTheBundle", "/private/home/a/Downloads/Halcyra.app", "/home/a",
                    false, false, Problem::downloads},
        ProblemCase{"PrivateBeforeHome", "/Users/a/Desktop/Halcyra.app", "/private/Users/a", false,
                    false, Problem::desktop},
        ProblemCase{"PrivateOnlyAsAWholeFolder", "/privateer/home/a/Downloads/Halcyra.app",
                    "/home/a", false, false, std::nullopt},
        ProblemCase{"DotsResolved", "/home/a/./Apps/../Downloads/./Halcyra.app", "/home/a", false,
                    false, Problem::downloads},
        ProblemCase{"DotsLeadingOutOfDownloads", "/home/a/Downloads/../Halcyra.app", "/home/a",
                    false, false, std::nullopt},
        ProblemCase{"DotsInHome", "/home/a/Documents/Halcyra.app", "/home/b/../a/.", false, false,
                    Problem::documents},
        ProblemCase{"TrailingAndDoubledSlashes", "/home/a//Desktop//Halcyra.app/", "/home/a//",
                    false, false, Problem::desktop},
        ProblemCase{"TildeIsTheGivenHome", "~/Downloads/Halcyra.app", "/home/a", false, false,
                    Problem::downloads},
        ProblemCase{"TildeOfAnotherPersonIsNotExpanded", "~b/Downloads/Halcyra.app", "/home/a",
                    false, false, std::nullopt},
        ProblemCase{"HomeAtTheTop", "/Downloads/Halcyra.app", "/", false, false,
                    Problem::downloads},
        ProblemCase{"NoHome", "/Downloads/Halcyra.app", "", false, false, std::nullopt}),
    caseName<ProblemCase>);

// Sets an environment value for one test and puts the old one back.
class ScopedEnvironment {
public:
    // The old value is copied before setenv runs, because the pointer from getenv leads into the
    // environment and may no longer be valid once the variable changes. The last argument, 1,
    // makes setenv replace a value that already exists.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // A variable that was unset is removed again rather than set to empty text, since programs can
    // tell the two apart. Running in the destructor restores it even when a fatal assertion leaves
    // the test early.
    ~ScopedEnvironment() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would put the old value back a second time, possibly over a value set in between.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    // Only the pointer is kept, so the name must outlive this object; a string literal does.
    const char* name_;
    // Empty means the variable was not set at all, which differs from being set to empty text.
    std::optional<std::string> old_;
};

// Here the home itself is given as a tilde, so it has to come from HOME. The variable is set to a
// fixed path to keep the answer independent of the account running the tests.
TEST(LaunchLocation, HomeGivenAsTildeIsTheEnvironmentsHome) {
    const ScopedEnvironment home("HOME", "/home/a");
    EXPECT_EQ(LaunchLocation::problem("/home/a/Desktop/Halcyra.app", "~", false, false),
              Problem::desktop);
    // Both paths use the tilde: the home "~/" becomes "/home/a", and the bundle's tilde then
    // stands for that same folder, giving "/home/a/Documents/Halcyra.app".
    EXPECT_EQ(LaunchLocation::problem("~/Documents/Halcyra.app", "~/", false, false),
              Problem::documents);
    // The counterexample: with HOME at "/home/a", a Desktop under "/home/b" must not match, so a
    // tilde cannot be taken as any home.
    EXPECT_EQ(LaunchLocation::problem("/home/b/Desktop/Halcyra.app", "~", false, false),
              std::nullopt);
}

// The marker must be a whole folder name, in exact letter case, with something below it.
// "/opt/AppTranslocation" is therefore false, as there the marker is the last part of the path,
// while "/AppTranslocation/Halcyra.app" is true even directly under the root.
TEST(LaunchLocation, TranslocationIsReadFromThePathAlone) {
    for (const auto& [path, translocated] : std::vector<std::pair<const char*, bool>>{
             {"/var/folders/x/T/AppTranslocation/1F2E/d/Halcyra.app", true},
             {"/AppTranslocation/Halcyra.app", true},
             {"/home/a/Downloads/Halcyra.app", false},
             {"/opt/AppTranslocation", false},
             {"/opt/MyAppTranslocation/Halcyra.app", false},
             {"/opt/apptranslocation/Halcyra.app", false},
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(LaunchLocation::isTranslocated(path), translocated);
    }
}

// One row for LaunchLocation::shouldAsk: its four inputs in call order, then whether the person
// should be asked.
struct AskCase {
    const char* name;
    std::optional<Problem> problem;
    // Whether the bundle is marked as downloaded. It decides the answer only for the Downloads,
    // Desktop and Documents problems.
    bool quarantined;
    bool developerMode;
    bool dontAsk;
    bool ask;
};

class LaunchLocationAsk : public ::testing::TestWithParam<AskCase> {};

TEST_P(LaunchLocationAsk, Decision) {
    const AskCase& c = GetParam();
    EXPECT_EQ(LaunchLocation::shouldAsk(c.problem, c.quarantined, c.developerMode, c.dontAsk),
              c.ask);
}

// The rows amount to an order of checks. Without a problem the answer is no, even for a download;
// developer mode or an earlier "don't ask" also gives no, whatever the problem. After that,
// translocated and readOnlyVolume give yes regardless of the download mark, and the three folders
// give yes only with it. So downloads with quarantined true and both switches off asks, and
// turning on dontAsk alone silences it.
INSTANTIATE_TEST_SUITE_P(
    LaunchLocation, LaunchLocationAsk,
    ::testing::Values(
        AskCase{"NoProblem", std::nullopt, true, false, false, false},
        // A folder the person chose is only questioned for a fresh download.
        AskCase{"DownloadsNotDownloaded", Problem::downloads, false, false, false, false},
        AskCase{"DownloadsDownloaded", Problem::downloads, true, false, false, true},
        AskCase{"DesktopDownloaded", Problem::desktop, true, false, false, true},
        AskCase{"DocumentsNotDownloaded", Problem::documents, false, false, false, false},
        AskCase{"DocumentsDownloaded", Problem::documents, true, false, false, true},
        AskCase{"TranslocatedAlways", Problem::translocated, false, false, false, true},
        AskCase{"ReadOnlyAlways", Problem::readOnlyVolume, false, false, false, true},
        AskCase{"DontAskSilencesTranslocated", Problem::translocated, true, false, true, false},
        AskCase{"DontAskSilencesDownloads", Problem::downloads, true, false, true, false},
        AskCase{"DeveloperSilencesTranslocated", Problem::translocated, true, true, false, false},
        AskCase{"DeveloperSilencesReadOnly", Problem::readOnlyVolume, false, true, false, false}),
    caseName<AskCase>);

// The writability check is passed in as a function, so both outcomes can be tested whatever the
// real /Applications on this machine allows.
TEST(LaunchLocation, DestinationIsTheSharedApplicationsFolderWhenWritable) {
    for (const bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "not writable");
        // Records each folder the check is called with, so the test sees which questions were put
        // as well as the final answer.
        std::vector<fs::path> asked;
        const fs::path destination =
            LaunchLocation::destination("Halcyra.app", "/home/a", [&](const fs::path& folder) {
                asked.push_back(folder);
                return writable;
            });
        EXPECT_EQ(destination,
                  writable ? "/Applications/Halcyra.app" : "/home/a/Applications/Halcyra.app");
        // Exactly one question in both rounds: the folder under home is the fallback and is
        // returned without being checked itself. A caller therefore cannot take the result as
        // proof that the fallback exists or can be written.
        EXPECT_EQ(asked, std::vector<fs::path>{"/Applications"});
    }
}

// The real check behind the function passed in above. A file that exists is still refused, because
// a bundle can only be moved into a folder, and a missing path answers false instead of failing.
TEST(LaunchLocation, DefaultIsWritableWantsAnExistingFolder) {
    test::TempDir temp;
    test::writeFile(temp / "file", "not a folder\n");
    EXPECT_TRUE(LaunchLocation::defaultIsWritable(temp.path()));
    EXPECT_FALSE(LaunchLocation::defaultIsWritable(temp / "file"));
    EXPECT_FALSE(LaunchLocation::defaultIsWritable(temp / "missing"));
}

// One row for LaunchLocation::current, which looks at the file system. The paths are relative to a
// temporary folder that each test makes anew, so rows cannot affect one another.
struct CurrentCase {
    const char* name;
    std::vector<const char*> folders;                        // created under a temporary folder
    std::vector<std::pair<const char*, const char*>> links;  // link, then what it points at
    // May end in a slash or name something that was never created; both are cases of their own in
    // the table.
    const char* bundle;
    const char* home;
    std::optional<Problem> expected;
};

class LaunchLocationCurrent : public ::testing::TestWithParam<CurrentCase> {};

// Unlike problem(), current() takes no flags for translocation or a read-only disk, only the two
// paths, so these rows also cover how it comes by the rest.
TEST_P(LaunchLocationCurrent, Bundle) {
    const CurrentCase& c = GetParam();
    test::TempDir temp;
    // Folders come before links, so that a link's target is already there. A row must not list the
    // link's own path as a folder, since creating a link over something that exists throws and
    // fails the test.
    for (const char* folder : c.folders) fs::create_directories(temp / folder);
    for (const auto& [link, target] : c.links) {
        // Rows need not list the folders leading to a link. Where they already exist, this call
        // does nothing.
        fs::create_directories((temp / link).parent_path());
        // The target comes first and the new link second, the reverse of how the pair is stored.
        fs::create_directory_symlink(temp / target, temp / link);
    }
    EXPECT_EQ(LaunchLocation::current(temp / c.bundle, temp / c.home), c.expected);
}

// Links are followed before the folder is judged. In LinkIntoDownloads the bundle is named under
// home/Apps but really lies in home/Downloads, so the answer is downloads; LinkOutOfDownloads is
// the reverse and gives no problem. The home has to be resolved the same way: in
// HomeReachedThroughALink the bundle resolves to var/home/a/Downloads, which would not match an
// unresolved home/a.
INSTANTIATE_TEST_SUITE_P(
    LaunchLocation, LaunchLocationCurrent,
    ::testing::Values(CurrentCase{"InDownloads",
                                  {"home/Downloads/Halcyra.app"},
                                  {},
                                  "home/Downloads/Halcyra.app",
                                  "home",
                                  Problem::downloads},
                      CurrentCase{"TrailingSlash",
                                  {"home/Desktop/Halcyra.app"},
                                  {},
                                  "home/Desktop/Halcyra.app/",
                                  "home",
                                  Problem::desktop},
                      // Only a bundle is judged: an unpacked build has nowhere better to be.
                      CurrentCase{"NotABundle",
                                  {"home/Downloads/Halcyra"},
                                  {},
                                  "home/Downloads/Halcyra",
                                  "home",
                                  std::nullopt},
                      CurrentCase{"ExtensionLetterCase",
                                  {"home/Downloads/Halcyra.APP"},
                                  {},
                                  "home/Downloads/Halcyra.APP",
                                  "home",
                                  std::nullopt},
                      CurrentCase{"MissingBundleIsJudgedByItsPath",
                                  {"home"},
                                  {},
                                  "home/Documents/Halcyra.app",
                                  "home",
                                  Problem::documents},
                      CurrentCase{"Elsewhere",
                                  {"opt/Halcyra.app", "home/Downloads"},
                                  {},
                                  "opt/Halcyra.app",
                                  "home",
                                  std::nullopt},
                      CurrentCase{"LinkIntoDownloads",
                                  {"home/Downloads/Halcyra.app"},
                                  {{"home/Apps/Halcyra.app", "home/Downloads/Halcyra.app"}},
                                  "home/Apps/Halcyra.app",
                                  "home",
                                  Problem::downloads},
                      CurrentCase{"LinkOutOfDownloads",
                                  {"opt/Halcyra.app", "home/Downloads"},
                                  {{"home/Downloads/Halcyra.app", "opt/Halcyra.app"}},
                                  "home/Downloads/Halcyra.app",
                                  "home",
                                  std::nullopt},
                      // Where the home folder is itself a link, both paths still meet.
                      CurrentCase{"HomeReachedThroughALink",
                                  {"var/home/a/Downloads/Halcyra.app"},
                                  {{"home/a", "var/home/a"}},
                                  "home/a/Downloads/Halcyra.app",
                                  "home/a",
                                  Problem::downloads},
                      // The marker is looked for before links are resolved away.
                      CurrentCase{"TranslocatedThroughALink",
                                  {"opt/Halcyra.app"},
                                  {{"home/AppTranslocation/1F2E/Halcyra.app", "opt/Halcyra.app"}},
                                  "home/AppTranslocation/1F2E/Halcyra.app",
                                  "home",
                                  Problem::translocated}),
    caseName<CurrentCase>);

// A path that does not exist gives the same answer as an item without the attribute, so callers
// get a plain false for both. A regular file stands in for the bundle here, as only its attributes
// matter.
TEST(LaunchLocation, NothingDownloadedWithoutTheOriginAttribute) {
    test::TempDir temp;
    test::writeFile(temp / "Halcyra.app", "bundle\n");
    EXPECT_FALSE(LaunchLocation::isQuarantined(temp / "Halcyra.app"));
    EXPECT_FALSE(LaunchLocation::isQuarantined(temp / "missing.app"));
}

// Writes real extended attributes and reads them back through isQuarantined, so it needs a file
// system that supports them.
TEST(LaunchLocation, DownloadedItemsCarryTheOriginAttribute) {
    struct Case {
        const char* name;
        const char* attribute;
        // A std::string so that its length can be passed along: setxattr takes a size rather than
        // relying on a terminating zero, and size 0 stores an attribute that is present but empty.
        std::string value;
        bool quarantined;
    };
    const std::vector<Case> cases{
        {"origin address", "user.xdg.origin.url", "https://example.test/Halcyra.zip", true},
        // Presence is what counts, not what the browser wrote.
        {"empty origin", "user.xdg.origin.url", "", true},
        {"another attribute", "user.xdg.referrer.url", "https://example.test/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so an attribute set by an earlier one cannot make a later
        // one count as downloaded. The last case, which expects false, depends on this.
        test::TempDir temp;
        const fs::path bundle = temp / "Halcyra.app";
        fs::create_directories(bundle);
        // With flags 0 the attribute is created, or replaced if it is there. Any result other than
        // 0 is a failure explained by errno, which is read at once, before another call can change
        // it.
        if (::setxattr(bundle.c_str(), c.attribute, c.value.data(), c.value.size(), 0) != 0) {
            // A file system without user attributes says nothing about the code under test, so
            // this skips instead of failing. The skip returns from the whole test, leaving out the
            // remaining cases too.
            if (errno == ENOTSUP) {
                GTEST_SKIP() << "the file system of " << temp.path()
                             << " keeps no user extended attributes";
            }
            FAIL() << "setxattr: " << std::strerror(errno);
        }
        EXPECT_EQ(LaunchLocation::isQuarantined(bundle), c.quarantined);
    }
}

}  // namespace
}  // namespace halcyra

/*
 * Checks the sources that start command line tools, mostly by putting shell scripts in the tools'
 * places through Settings or the environment. A script writes its arguments or environment to a
 * file in a temporary folder, prints a fixed answer and picks an exit status. The test runs the
 * source to its end, compares the resulting text and status, and then reads what the script wrote.
 * Where nothing may run, the script would leave a file named "ran", and the test checks that it is
 * absent. Some of the schema version tests use real databases made with sqlite3 instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/diagnostics/DiagnosticsSources.h"
#include "core/platform/Bundle.h"
#include "core/supervision/CommandRunner.h"
#include "core/supervision/LaunchEnvironment.h"
#include "integration/diagnostics/DiagnosticsTestSupport.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Sources = DiagnosticsSources;
using test::quoted;
using test::runToEnd;
using test::writeScript;

// A failed launch's status starts with this, followed by the system's error. The tool's path goes
// in front of it only in the text, so tests can match the start of the status.
constexpr const char* kMissingTool = "could not start: ";

// Key=value lines a fake tool wrote about itself.
std::string recorded(const fs::path& file) {
    return test::readFile(file);
}

TEST(SetupCheckSource, RunsInTheWorkersEnvironmentAndRecordsBothOutputsOfAFailure) {
    test::TempDir dir;
    const auto record = dir / "record";
    // "${NAME-unset}" prints "unset" only for a variable that is absent, so one passed on with an
    // empty value would look different. The braces send all the facts to the record file and leave
    // stdout to the JSON answer alone.
    const auto python =
        writeScript(dir / "python",
                    "printf '{\"ok\": false}\\n'\n"
                    "printf 'node is missing\\n' >&2\n"
                    "{ echo \"args=$*\"; echo \"cwd=$(pwd)\"; echo \"PORT=$PORT\";\n"
                    "  echo \"HALCYRA_HOME=$HALCYRA_HOME\";\n"
                    "  echo \"PARENT=$HALCYRA_PARENT_PID\";\n"
                    "  echo \"VERSION=${HALCYRA_APP_VERSION-unset}\";\n"
                    "  echo \"PAIRING=${HALCYRA_WORKFLOW_PAIRING-unset}\";\n"
                    "  echo \"UNRELATED=${UNRELATED_VARIABLE-unset}\";\n"
                    "  echo \"OVERRIDES=${HALCYRA_DEV_OVERRIDES-unset}\"; } > " +
                        quoted(record) + "\nexit 2\n");
    // The tool is expected to run with "work" as its current folder, so the folder has to exist
    // before the launch.
    fs::create_directories(dir / "work");
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "App.app/Contents");
    test::writeFile(dir / "App.app/Contents/Info.plist",
                    R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleShortVersionString</key><string>1.4.2</string>
</dict></plist>)");
    const AppBundle bundle(dir / "App.app");
    // Each variable tests a different rule. The pairing reaches the tool, the unrelated one does
    // not, and the last two are also named in HALCYRA_DEV_OVERRIDES, in alphabetical order
    // although they are given here the other way round.
    const LaunchEnvironment launch({{"HALCYRA_WORKFLOW_PAIRING", "pair-7"},
                                    {"UNRELATED_VARIABLE", "leaked"},
                                    {"HALCYRA_PYTHON", python.string()},
                                    {"HALCYRA_HOME", (dir / "data").string()}},
                                   /*developerMode=*/true);
    const Paths paths(launch.environment, std::nullopt);
    // Stops the test before a real interpreter could be run in place of the script.
    ASSERT_EQ(paths.python, python);

    Sources::Settings settings;
    settings.temporaryFolder = dir / "work";
    // Settings holds plain pointers to the bundle and the launch environment, so both must live
    // until runToEnd returns.
    settings.bundle = &bundle;
    settings.launch = &launch;
    const auto result = runToEnd(Sources::runDoctor(paths, 31123, settings));

    EXPECT_EQ(Sources::summary(result), "exit 2");
    // A failure's text starts with the summary, then gives each stream under its own heading after
    // an empty line. The newline before each empty line is the one that ends the text above it.
    EXPECT_EQ(Sources::commandText(result),
              "exit 2\n\n--- stdout ---\n{\"ok\": false}\n\n--- stderr ---\nnode is missing\n");
    const auto facts = recorded(record);
    EXPECT_THAT(facts, HasSubstr("args=-m halcyra.setup --check --json\n"));
    EXPECT_THAT(facts, HasSubstr("cwd=" + (dir / "work").string() + "\n"));
    EXPECT_THAT(facts, HasSubstr("PORT=31123\n"));
    EXPECT_THAT(facts, HasSubstr("HALCYRA_HOME=" + (dir / "data").string() + "\n"));
    // The tool is told the process id of this test, which is the process that starts it.
    EXPECT_THAT(facts, HasSubstr("PARENT=" + std::to_string(::getpid()) + "\n"));
    EXPECT_THAT(facts, HasSubstr("VERSION=1.4.2\n"));
    EXPECT_THAT(facts, HasSubstr("PAIRING=pair-7\n"));
    EXPECT_THAT(facts, HasSubstr("UNRELATED=unset\n"));
    EXPECT_THAT(facts, HasSubstr("OVERRIDES=HALCYRA_HOME,HALCYRA_PYTHON\n"));
}

// On success the text is stdout alone, without headings, so it stays parseable JSON. The "note" on
// stderr is dropped.
TEST(SetupCheckSource, SuccessfulCheckIsItsOutput) {
    test::TempDir dir;
    const auto python = writeScript(dir / "python", "echo '{\"ok\": true}'\necho note >&2\n");
    const Paths paths({{"HALCYRA_PYTHON", python.string()}}, std::nullopt);
    const auto result = runToEnd(Sources::runDoctor(paths, 31100, {}));
    EXPECT_EQ(Sources::summary(result), "ok");
    EXPECT_EQ(Sources::commandText(result), "{\"ok\": true}\n");
}

TEST(SimulatorSource, RunsXcrunSimctlAndKeepsItsOutput) {
    test::TempDir dir;
    Sources::Settings settings;
    // "$*" joins the arguments with single spaces, so the check below sees their words and order
    // but not where one argument ends. They go to a file because stdout is the answer under test.
    settings.xcrun = writeScript(
        dir / "xcrun", "echo \"$*\" > " + quoted(dir / "args") + "\necho '{\"devices\":{}}'\n");
    const auto result = runToEnd(Sources::listSimulators(settings));
    EXPECT_EQ(test::readFile(dir / "args"), "simctl list devices available --json\n");
    EXPECT_EQ(Sources::summary(result), "ok");
    EXPECT_EQ(Sources::commandText(result), "{\"devices\":{}}\n");
}

TEST(SimulatorSource, MissingToolRecordsItsLaunchError) {
    test::TempDir dir;
    Sources::Settings settings;
    settings.xcrun = dir / "no-such-xcrun";
    const auto result = runToEnd(Sources::listSimulators(settings));
    // Guards the dereferences of launchError below.
    ASSERT_TRUE(result.launchError.has_value());
    EXPECT_EQ(Sources::summary(result), kMissingTool + *result.launchError);
    EXPECT_EQ(Sources::commandText(result), Sources::summary(result) + "\n");
    // The archive's text names the program that is missing.
    EXPECT_EQ(Sources::commandText(result, settings.xcrun.string()),
              settings.xcrun.string() + " could not start: " + *result.launchError + "\n");
}

// The status always follows the exit status, while the text is the scratch file if that has
// content. Otherwise the text is a report of the run: the summary, then the streams that are not
// empty. An empty file counts as no answer, which is why "hello" appears under a heading even
// though the tool succeeded.
TEST(PhoneSource, ScratchFileIsTheTextWhateverTheToolsOutcome) {
    const struct {
        const char* name;
        // The arguments are devicectl, list, devices, --quiet, --json-output and the path, which
        // makes the path the sixth.
        const char* script;  // $6 is the scratch file's path
        bool staleFileBefore;
        std::string text;
        std::string status;
    } cases[] = {
        {"written, then a failure", "printf '{\"result\":[]}' > \"$6\"\necho warn >&2\nexit 3\n",
         false, "{\"result\":[]}", "exit 3"},
        {"nothing written", "echo 'no devices' >&2\nexit 1\n", false,
         "exit 1\n\n--- stderr ---\nno devices\n", "exit 1"},
        {"empty file written", ": > \"$6\"\necho hello\n", false, "ok\n\n--- stdout ---\nhello\n",
         "ok"},
        // A file an earlier run left must not pass for this run's answer.
        {"stale file, nothing written", "exit 0\n", true, "ok\n", "ok"},
        {"ill-formed bytes", "printf 'a\\377' > \"$6\"\n", false, "a\xEF\xBF\xBD", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Sources::Settings settings;
        settings.xcrun =
            writeScript(dir / "xcrun", "echo \"$*\" > " + quoted(dir / "args") + "\n" + c.script);
        // The script's redirection creates the file but not its folder, so the folder must be
        // there first.
        fs::create_directories(dir / "scratch");
        // Were the old file read, the text would be {"old":1} and not the expected "ok".
        if (c.staleFileBefore) test::writeFile(dir / "scratch/devicectl.json", "{\"old\":1}");
        const auto outcome = runToEnd(Sources::listPhones(dir / "scratch", settings));
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.schemaVersion, std::nullopt);
        EXPECT_EQ(test::readFile(dir / "args"), "devicectl list devices --quiet --json-output " +
                                                    (dir / "scratch/devicectl.json").string() +
                                                    "\n");
    }
}

// With no scratch file to read, the text falls back to the launch error with the tool's path in
// front. The status leaves the path out.
TEST(PhoneSource, MissingToolRecordsItsLaunchError) {
    test::TempDir dir;
    Sources::Settings settings;
    settings.xcrun = dir / "no-such-xcrun";
    const auto outcome = runToEnd(Sources::listPhones(dir.path(), settings));
    EXPECT_THAT(outcome.status, StartsWith(kMissingTool));
    EXPECT_EQ(outcome.text, settings.xcrun.string() + " " + outcome.status + "\n");
}

TEST(AndroidSource, UsesTheFirstExecutableCandidate) {
    test::TempDir dir;
    // A folder normally has execute bits too, so a check of the permission alone would pick this
    // one.
    fs::create_directories(dir / "folder-named-adb");
    test::writeFile(dir / "not-executable", "#!/bin/sh\necho wrong\n");
    const auto first = writeScript(dir / "adb-1", "echo \"$*\" > " + quoted(dir / "args") +
                                                      "\nprintf 'List of devices attached\\n"
                                                      "emulator-5554 device product:sdk\\n'\n");
    // The later candidate prints something else, so choosing it would show in the outcome's text.
    const auto second = writeScript(dir / "adb-2", "echo second\n");
    fs::create_symlink(first, dir / "link-to-adb");

    const struct {
        const char* name;
        std::vector<fs::path> candidates;
    } cases[] = {
        {"after a missing file, a folder and a file without the execute bit",
         {dir / "missing", dir / "folder-named-adb", dir / "not-executable", first, second}},
        {"through a symbolic link", {dir / "link-to-adb", second}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both rows share one folder. Without this, the second could pass on the arguments the
        // first one recorded.
        fs::remove(dir / "args");
        Sources::Settings settings;
        settings.adbCandidates = c.candidates;
        const auto outcome = runToEnd(Sources::listAndroid(settings));
        EXPECT_EQ(outcome.text, "List of devices attached\nemulator-5554 device product:sdk\n");
        EXPECT_EQ(outcome.status, "ok");
        EXPECT_EQ(test::readFile(dir / "args"), "devices -l\n");
    }
}

// Nothing was printed to stdout, so the report has no heading for it and goes straight from the
// status to stderr.
TEST(AndroidSource, FailingAdbIsDescribed) {
    test::TempDir dir;
    Sources::Settings settings;
    settings.adbCandidates = {writeScript(dir / "adb", "echo 'daemon not running' >&2\nexit 1\n")};
    const auto outcome = runToEnd(Sources::listAndroid(settings));
    EXPECT_EQ(outcome.text, "exit 1\n\n--- stderr ---\ndaemon not running\n");
    EXPECT_EQ(outcome.status, "exit 1");
}

TEST(AndroidSource, AnAdbThatCannotStartIsNamed) {
    // An executable file whose interpreter is missing: the launch itself fails.
    test::TempDir dir;
    const fs::path adb = dir / "adb";
    // The system reports a missing interpreter as a failure to start the script, although the
    // script itself exists.
    test::writeFile(adb, "#!" + (dir / "no-such-interpreter").string() + "\n");
    // Without the execute bit the file would be passed over as a candidate, and the test would
    // never reach the launch.
    fs::permissions(adb, fs::perms::owner_all);
    Sources::Settings settings;
    settings.adbCandidates = {adb};
    const auto outcome = runToEnd(Sources::listAndroid(settings));
    EXPECT_THAT(outcome.status, StartsWith(kMissingTool));
    EXPECT_EQ(outcome.text, adb.string() + " " + outcome.status + "\n");
}

// Finding no usable candidate is an outcome of its own, with a short status and a longer text, and
// not a launch error.
TEST(AndroidSource, WithoutAnyAdbNothingRuns) {
    test::TempDir dir;
    test::writeFile(dir / "not-executable", "#!/bin/sh\ntouch " + quoted(dir / "ran") + "\n");
    Sources::Settings settings;
    settings.adbCandidates = {dir / "missing", dir / "not-executable"};
    const auto outcome = runToEnd(Sources::listAndroid(settings));
    EXPECT_EQ(outcome.text, "adb not found (no Android SDK at ~/Android/Sdk)\n");
    EXPECT_EQ(outcome.status, "adb not found");
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(AndroidSource, TheSdkInTheHomeFolderComesFirst) {
    test::TempDir home;
    fs::create_directories(home / "Android/Sdk/platform-tools");
    writeScript(home / "Android/Sdk/platform-tools/adb", "echo from-sdk\n");
    Sources::Settings settings;
    // Only the home folder is set and adbCandidates keeps its default, so the script can be found
    // only by way of the home folder.
    settings.home = home.path();
    const auto outcome = runToEnd(Sources::listAndroid(settings));
    EXPECT_EQ(outcome.text, "from-sdk\n");
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty data folder
// and no database.
class SchemaVersionSource : public ::testing::Test {
protected:
    // Makes "<data>/halcyra.sqlite" with these statements.
    void makeDatabase(const std::string& statements) {
        // Needs the real sqlite3 at this path. It creates the file when it is missing and
        // otherwise adds to it, so a second call in one test keeps the earlier tables.
        const auto made = CommandRunner::runBlocking(
            "/usr/bin/sqlite3", {(data_ / "halcyra.sqlite").string(), statements}, std::nullopt,
            std::nullopt, 30s);
        // ASSERT needs a function returning void and leaves only this one, so the test itself
        // continues after a failure here.
        ASSERT_TRUE(made.succeeded()) << Sources::describe(made);
    }
    std::optional<std::int64_t> read(Sources::Settings settings = {}) {
        return runToEnd(Sources::readSchemaVersion(data_.path(), std::move(settings)));
    }

    test::TempDir data_;
};

TEST_F(SchemaVersionSource, HighestMigrationOfTheDatabase) {
    // The highest version is neither the first nor the last inserted, nor the number of rows.
    // Compared as text, "3" would win over "12".
    makeDatabase(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT);"
        "INSERT INTO schema_migrations (version) VALUES (1), (12), (3);");
    EXPECT_EQ(read(), 12);
}

// The first query fails because the table does not exist. The second succeeds, but MAX over no
// rows is NULL, which sqlite3 prints as an empty line. Neither may be read as version 0.
TEST_F(SchemaVersionSource, NoVersionWithoutTheMigrationsTableOrWithoutRows) {
    makeDatabase("CREATE TABLE projects (id INTEGER);");
    EXPECT_EQ(read(), std::nullopt);
    makeDatabase("CREATE TABLE schema_migrations (version INTEGER);");
    EXPECT_EQ(read(), std::nullopt);
}

// Here the file exists, so it is sqlite3 that rejects it when it runs the query.
TEST_F(SchemaVersionSource, AFileThatIsNoDatabaseGivesNoVersion) {
    test::writeFile(data_ / "halcyra.sqlite", "just some text\n");
    EXPECT_EQ(read(), std::nullopt);
}

TEST_F(SchemaVersionSource, WithoutADatabaseFileNothingRuns) {
    test::TempDir dir;
    Sources::Settings settings;
    // If the script ran, it would give itself away twice, by the file "ran" and by the answer 9.
    settings.sqlite3 = writeScript(dir / "sqlite3", "touch " + quoted(dir / "ran") + "\necho 9\n");
    EXPECT_EQ(read(settings), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST_F(SchemaVersionSource, AnswerIsTakenWhateverTheExitStatus) {
    // "-init /dev/null" keeps the user's ~/.sqliterc out. sqlite3 finds that file
    // through the password database, so a test cannot put one in its way; the
    // arguments show it instead.
    test::writeFile(data_ / "halcyra.sqlite", "");
    test::TempDir dir;
    Sources::Settings settings;
    // The blanks around 8 must not keep it from being read as a number, and exit status 1 must not
    // discard it.
    settings.sqlite3 = writeScript(
        dir / "sqlite3", "echo \"$*\" > " + quoted(dir / "args") + "\necho ' 8 '\nexit 1\n");
    EXPECT_EQ(read(settings), 8);
    EXPECT_EQ(test::readFile(dir / "args"), "-readonly -init /dev/null " +
                                                (data_ / "halcyra.sqlite").string() +
                                                " SELECT MAX(version) FROM schema_migrations;\n");
}

}  // namespace
}  // namespace halcyra

// The diagnostics archive built for real: logs in a temporary data folder, the
// stand-in web server (or none), a setup check that misbehaves, tools that are
// missing, and the zip checked with unzip and Python's zipfile.
#include "core/diagnostics/DiagnosticsBundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "DiagnosticsTestSupport.h"
#include "core/supervision/CommandRunner.h"
#include "support/Processes.h"
#include "support/SupervisorFixture.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives each test a temporary root with a data folder and a scratch folder, and settings under
// which no device tool can be found. A test changes files first, then calls exportTo, then reads
// the archive back with outside programs, so the zip is not judged by the code that wrote it.
class DiagnosticsBundleTest : public ::testing::Test {
protected:
    // The logs are chosen to differ: app.log and menu.log exist, web.log only in its rotated form,
    // and worker.log not at all. expectedEntries() and the statuses expected in about.json depend
    // on this choice.
    DiagnosticsBundleTest() {
        fs::create_directories(data() / "logs");
        fs::create_directories(scratch());
        test::writeFile(data() / "logs/app.log",
                        "[2026-03-01T09:30:05Z] started\n"
                        "[2026-03-01T09:30:06Z] connecting with password=hunter2\n");
        // Only the predecessor of the web log is left after a rotation.
        test::writeFile(data() / "logs/web.log.1", "listening on http://127.0.0.1:31100\n");
        test::writeFile(data() / "logs/menu.log", "menu: state failed: Error: x\n");
        // The setup check speaks on both streams and fails.
        const auto python = test::writeScript(root_.path() / "python",
                                              "echo '{\"ok\": false, \"token\": \"abc123\"}'\n"
                                              "echo 'node is missing' >&2\n"
                                              "exit 2\n");
        paths_.home = data();
        paths_.logs = data() / "logs";
        paths_.python = python;
        paths_.resources = test::bundleResources();
        // This path is never created, so starting xcrun fails in the same way on a machine that
        // has one.
        settings_.xcrun = root_.path() / "no-xcrun";
        settings_.adbCandidates = std::vector<fs::path>{};
        settings_.home = root_.path();
        // Work folders are made here, which lets workFoldersLeft() find a leftover without
        // searching the system's temporary folder.
        settings_.temporaryFolder = scratch();
        settings_.setupCheckLimit = std::chrono::seconds(20);
    }

    fs::path data() const { return root_.path() / "data"; }
    fs::path scratch() const { return root_.path() / "tmp"; }

    // Blocks until the export has ended; a DiagnosticsBundle::Failure thrown inside it reaches the
    // caller, and the failure tests rely on that. The lambda takes everything as parameters
    // because a coroutine copies those into its frame, whereas captures would stay behind in the
    // lambda object.
    void exportTo(const fs::path& destination, std::optional<Url> appURL) {
        DiagnosticsBundle::About about{
            .appVersion = "1.4.0", .build = "abc1234", .bundlePath = "/opt/Halcyra.app"};
        LaunchEnvironment launch({{"HALCYRA_HOME", data().string()}}, true);
        test::runToEnd([](fs::path to, Paths paths, std::optional<Url> url, LaunchEnvironment env,
                          DiagnosticsBundle::About facts,
                          DiagnosticsSources::Settings settings) -> asio::awaitable<bool> {
            // Made before it is awaited: GCC 12 mishandles class-type arguments copied
            // inside a co_await expression.
            auto operation = DiagnosticsBundle::exportArchive(
                std::move(to), std::move(paths), std::move(url), std::move(env), std::move(facts),
                std::move(settings));
            co_await std::move(operation);
            co_return true;
        }(destination, paths_, std::move(appURL), launch, about, settings_));
    }

    // The archive's entries as Python's zipfile lists them, after its own test.
    static std::vector<std::string> pythonEntries(const fs::path& zip) {
        // testzip() returns None when every entry's checksum holds. A failed assert ends Python
        // with a non-zero status and a traceback, which the expectation below prints. The names
        // are sorted so that they compare directly with expectedEntries(), whatever order the
        // archive stores them in.
        const auto result = CommandRunner::runBlocking(
            "/usr/bin/python3",
            {"-c",
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "assert all(not info.extra for info in z.infolist()), 'extra fields'\n"
             "print('\\n'.join(sorted(z.namelist())))\n",
             zip.string()},
            std::nullopt, std::nullopt, std::chrono::seconds(30));
        EXPECT_EQ(result.status, 0) << result.stderrText();
        std::vector<std::string> names;
        std::istringstream lines(result.stdoutText());
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        return names;
    }

    // Returns unzip's exit status, 0 when it found every entry intact. It is a second reader
    // beside Python's, which may accept or reject other details.
    static int unzipTest(const fs::path& zip) {
        const auto result =
            CommandRunner::runBlocking("/usr/bin/unzip", {"-t", zip.string()}, std::nullopt,
                                       std::nullopt, std::chrono::seconds(30));
        return result.status;
    }

    // `-p` writes only the content, with no file names or banner, so the text can be compared
    // exactly. The exit status is not looked at: an entry that does not exist reads as empty text
    // too.
    static std::string entry(const fs::path& zip, const std::string& name) {
        const auto result =
            CommandRunner::runBlocking("/usr/bin/unzip", {"-p", zip.string(), name}, std::nullopt,
                                       std::nullopt, std::chrono::seconds(30));
        return result.stdoutText();
    }

    // Only names with this prefix count, so anything else in the scratch folder does not matter.
    bool workFoldersLeft() const {
        for (const auto& item : fs::directory_iterator(scratch())) {
            if (item.path().filename().string().rfind("halcyra-diagnostics-", 0) == 0) return true;
        }
        return false;
    }

    // The empty name stands for the top folder itself: for "support bundle" the list holds
    // "support bundle/", "support bundle/README.txt" and so on. Folders end in a slash, as zip
    // stores them. worker.log is absent because the fixture writes none.
    static std::vector<std::string> expectedEntries(const std::string& top) {
        std::vector<std::string> names;
        for (const char* name :
             {"", "README.txt", "about.json", "devices/", "devices/android.txt",
              "devices/iphones.json", "devices/simulators.json", "health.json", "logs/",
              "logs/app.log", "logs/menu.log", "logs/web.log", "setup-check.json"}) {
            names.push_back(top + "/" + name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first, since data() and scratch() are built on it from the constructor's first
    // line; it is also destroyed last.
    test::TempDir root_{"halcyra-archive-"};
    // Starts from an empty environment map; the constructor then sets home, logs, python and
    // resources.
    Paths paths_{EnvironmentMap{}, std::nullopt};
    DiagnosticsSources::Settings settings_;
};

TEST_F(DiagnosticsBundleTest, WithoutAServerTheArchiveHoldsEveryPartAndNoSecret) {
    const fs::path zip = root_.path() / "Halcyra-Diagnostics-2026-03-01-1405.zip";
    // The destination already exists and is not a zip, so the checks below pass only if the export
    // replaces it.
    test::writeFile(zip, "an older archive");
    exportTo(zip, std::nullopt);

    ASSERT_TRUE(fs::exists(zip));
    EXPECT_EQ(unzipTest(zip), 0);
    // The folder inside the archive takes the zip's file name without its extension.
    const std::string top = "Halcyra-Diagnostics-2026-03-01-1405";
    EXPECT_EQ(pythonEntries(zip), expectedEntries(top));
    EXPECT_FALSE(workFoldersLeft());

    EXPECT_EQ(entry(zip, top + "/README.txt"), DiagnosticsBundle::readme());
    const std::string appLog = entry(zip, top + "/logs/app.log");
    EXPECT_THAT(appLog, HasSubstr("password=[redacted]"));
    EXPECT_THAT(appLog, Not(HasSubstr("hunter2")));
    // This text was written to web.log.1: the rotated log stands in under the current log's name,
    // and a plain local URL passes through redaction unchanged.
    EXPECT_EQ(entry(zip, top + "/logs/web.log"), "listening on http://127.0.0.1:31100\n");
    EXPECT_THAT(entry(zip, top + "/health.json"), HasSubstr("was not running"));
    const std::string setupCheck = entry(zip, top + "/setup-check.json");
    // Both halves of the setup check survive, its exit status and what it wrote to the error
    // stream, while the token from its output is gone.
    EXPECT_THAT(setupCheck, HasSubstr("exit 2"));
    EXPECT_THAT(setupCheck, HasSubstr("node is missing"));
    EXPECT_THAT(setupCheck, Not(HasSubstr("abc123")));
    // The missing tool is named where the person reads about it; the status keeps
    // its short form.
    EXPECT_THAT(entry(zip, top + "/devices/simulators.json"),
                ::testing::StartsWith(settings_.xcrun.string() + " could not start: "));
    EXPECT_THAT(entry(zip, top + "/devices/iphones.json"),
                ::testing::StartsWith(settings_.xcrun.string() + " could not start: "));
    EXPECT_THAT(entry(zip, top + "/devices/android.txt"), HasSubstr("adb not found"));

    // Parsing turns the escaped slashes of the file back into plain ones, so the paths below
    // compare as ordinary text.
    const auto about = nlohmann::json::parse(entry(zip, top + "/about.json"));
    // The statuses of the two xcrun files contain a reason that is not spelled out here, so each
    // is compared with itself. The comparison still fixes the exact set of keys: worker.log must
    // be listed as missing although the archive has no entry for it.
    EXPECT_EQ(
        about["contents"],
        (nlohmann::json{{"devices/android.txt", "adb not found"},
                        {"devices/iphones.json", about["contents"]["devices/iphones.json"]},
                        {"devices/simulators.json", about["contents"]["devices/simulators.json"]},
                        {"health.json", "not running"},
                        {"logs/app.log", "ok"},
                        {"logs/menu.log", "ok"},
                        {"logs/web.log", "ok"},
                        {"logs/worker.log", "missing"},
                        {"setup-check.json", "exit 2"}}));
    EXPECT_THAT(about["contents"]["devices/simulators.json"].get<std::string>(),
                HasSubstr("could not start"));
    EXPECT_EQ(about["app"]["version"], "1.4.0");
    // `about` is const, and a const lookup requires the key to exist. An unknown build time is
    // therefore expected as a key holding null, not as an absent key.
    EXPECT_EQ(about["app"]["builtAt"], nullptr);
    EXPECT_EQ(about["dataFolder"], data().string());
    EXPECT_EQ(about["schemaVersion"], nullptr);
    EXPECT_TRUE(about["macOS"]["arch"].is_string());
    EXPECT_TRUE(about["macOS"]["memoryGB"].is_number_integer());
    // Looks at the raw text for a backslash followed by a slash, the escaped form that parsing
    // would hide.
    EXPECT_THAT(entry(zip, top + "/about.json"), HasSubstr("\\/"));
}

TEST_F(DiagnosticsBundleTest, WithTheStandInServerTheHealthAnswerIsArchived) {
    test::ProcessGuard guard;
    const int port = test::freePortForTest();
    // `env` sets the port and the data folder for the server alone and leaves this process's
    // environment untouched. The guard holds the pid, since the assertions below can leave the
    // test early.
    const pid_t server = guard.add(test::startProcess(
        {"/usr/bin/env", "PORT=" + std::to_string(port), "HALCYRA_HOME=" + data().string(),
         (test::bundleResources() / "node").string(),
         (test::bundleResources() / "web/server.js").string()}));
    ASSERT_GT(server, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(test::eventually(
        [&] {
            // `-f` makes curl fail on an HTTP error status as well, so the wait ends only once the
            // health route answers with success. Exporting earlier could record a server that was
            // still starting.
            return CommandRunner::runBlocking("/usr/bin/curl", {"-sf", base + "/api/health"},
                                              std::nullopt, std::nullopt, std::chrono::seconds(5))
                       .status == 0;
        },
        std::chrono::seconds(30)));

    // The name has a space and no .zip extension, so the top folder is expected to carry the whole
    // name.
    const fs::path zip = root_.path() / "support bundle";
    exportTo(zip, Url::parse(base + "/"));
    EXPECT_EQ(unzipTest(zip), 0);
    EXPECT_EQ(pythonEntries(zip), expectedEntries("support bundle"));
    EXPECT_FALSE(workFoldersLeft());
    const auto health = nlohmann::json::parse(entry(zip, "support bundle/health.json"));
    EXPECT_EQ(health["ok"], true);
    const auto about = nlohmann::json::parse(entry(zip, "support bundle/about.json"));
    EXPECT_EQ(about["contents"]["health.json"], "HTTP 200");
}

TEST_F(DiagnosticsBundleTest, AZipThatCannotBeWrittenFailsWithItsReasonAndLeavesNothing) {
    test::writeFile(root_.path() / "plain-file", "not a folder");
    // The parent is a regular file, so nothing can be created below it. Unlike a folder without
    // write permission, this stops root too.
    const fs::path zip = root_.path() / "plain-file/out.zip";
    try {
        exportTo(zip, std::nullopt);
        // FAIL() returns from the test instead of throwing, so the catch below does not see it.
        FAIL() << "the export succeeded";
    } catch (const DiagnosticsBundle::Failure& failure) {
        // The message gives the file name without its folder, then a reason, then a full stop. The
        // reason is the system's own text, so the pattern only asks that there is one.
        EXPECT_THAT(failure.what(), ::testing::MatchesRegex("Could not write out\\.zip: .+\\."));
    }
    EXPECT_FALSE(workFoldersLeft());
    EXPECT_FALSE(fs::exists(zip));
}

// An empty log differs from an absent one: it gets an entry and the status "ok", where the
// fixture's usual lack of worker.log gives "missing".
TEST_F(DiagnosticsBundleTest, AnEmptyLogIsArchivedAsOk) {
    test::writeFile(data() / "logs/worker.log", "");
    const fs::path zip = root_.path() / "Empty Log.zip";
    exportTo(zip, std::nullopt);
    const auto entries = pythonEntries(zip);
    // The name has to be checked separately, because entry() would return empty text for a missing
    // entry as well.
    EXPECT_NE(std::find(entries.begin(), entries.end(), "Empty Log/logs/worker.log"),
              entries.end());
    EXPECT_EQ(entry(zip, "Empty Log/logs/worker.log"), "");
    const auto about = nlohmann::json::parse(entry(zip, "Empty Log/about.json"));
    EXPECT_EQ(about["contents"]["logs/worker.log"], "ok");
    EXPECT_EQ(about["contents"]["logs/app.log"], "ok");
}

// Holds the process's file size limit low while it lives, so that writing a larger
// file fails as on a full disk (as EFBIG rather than ENOSPC), for root as for anyone.
// The signal such a write raises is ignored meanwhile, so that the write fails
// instead of ending the process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &savedAction_);
        rlimit lowered = saved_;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        lowered.rlim_cur = bytes;
        applied_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // The limit is lifted before the signal's old action returns, so no write can meet the low
    // limit while SIGXFSZ would end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::sigaction(SIGXFSZ, &savedAction_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // False when setrlimit refused the value. A test must check this first, since without the
    // limit the export would succeed and the test would fail for the wrong reason.
    bool applied() const { return applied_; }

private:
    rlimit saved_{};
    struct sigaction savedAction_ {};
    bool applied_ = false;
};

TEST_F(DiagnosticsBundleTest, AWorkFileThatCannotBeWrittenNamesTheArchive) {
    // Written before the limit is in force, or this write would fail itself. The log has 1,048,577
    // bytes and the limit below is 262,144, so its copy in the work folder cannot be completed.
    test::writeFile(data() / "logs/app.log", std::string(1024 * 1024, 'x') + "\n");
    const fs::path zip = root_.path() / "Halcyra-Diagnostics-2026-03-01-1405.zip";
    // Declared outside the block so that the expectations run after the limit is lifted and the
    // test's own output is not subject to it.
    std::optional<std::string> message;
    {
        const FileSizeLimit limit(256 * 1024);
        ASSERT_TRUE(limit.applied());
        try {
            exportTo(zip, std::nullopt);
        } catch (const DiagnosticsBundle::Failure& failure) {
            message = failure.what();
        }
    }
    ASSERT_TRUE(message.has_value()) << "the export did not fail";
    // The reason must be the text for EFBIG, which shows that the error of the failed write is
    // carried through. The name must be the archive's, not that of the work file that hit the
    // limit.
    EXPECT_EQ(*message, "Could not write Halcyra-Diagnostics-2026-03-01-1405.zip: " +
                            std::make_error_code(std::errc::file_too_large).message() + ".");
    EXPECT_FALSE(workFoldersLeft());
    EXPECT_FALSE(fs::exists(zip));
}

TEST(DiagnosticsBundleNames, ReadmeKeepsItsColumnsAndSpeaksOfThisSystem) {
    const std::string readme(DiagnosticsBundle::readme());
    std::vector<std::string> lines;
    std::istringstream text(readme);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // getline drops the final newline without adding an empty line, so the count is of real lines
    // and the newline is checked on its own below.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(readme.back(), '\n');
    EXPECT_EQ(lines[0], "Halcyra diagnostics");
    // The table of parts: each name padded to 19 characters, its description from
    // column 20.
    for (std::size_t i = 8; i < 13; ++i) {
        SCOPED_TRACE(lines[i]);
        // Indexes count from zero, so column 20 is index 19. A name of ten characters ends at
        // index 10 and needs nine spaces after it; a name must stay below 19 to leave at least
        // one.
        const std::size_t nameEnd = lines[i].find(' ');
        ASSERT_NE(nameEnd, std::string::npos);
        EXPECT_LT(nameEnd, 19u);
        EXPECT_EQ(lines[i].find_first_not_of(' ', nameEnd), 19u);
    }
    // The search is case-sensitive and "macOS" does not contain "Mac", so both spellings are
    // listed.
    for (const char* mac : {"Mac", "macOS", "Finder"}) {
        EXPECT_EQ(readme.find(mac), std::string::npos) << mac;
    }
}

TEST(DiagnosticsBundleNames, DefaultFileNameUsesTheGivenZone) {
    // 1 March 2026, 13:05:09 UTC.
    const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(1772370309));
    EXPECT_EQ(DiagnosticsBundle::defaultFileName(moment, "UTC"),
              "Halcyra-Diagnostics-2026-03-01-1305.zip");
    // Berlin is one hour ahead of UTC on this date, before summer time begins, so 13:05 becomes
    // 14:05. The seconds are dropped, not rounded.
    EXPECT_EQ(DiagnosticsBundle::defaultFileName(moment, "Europe/Berlin"),
              "Halcyra-Diagnostics-2026-03-01-1405.zip");
}

}  // namespace
}  // namespace halcyra

namespace halcyra {
namespace {

// The archive names where the running bundle lies for the person's home folder.
TEST(DiagnosticsBundleAbout, NamesTheBundlesLaunchLocationProblem) {
    test::TempDir home{"halcyra-about-home-"};
    const auto downloaded = home.path() / "Downloads/Halcyra.app";
    const auto installed = home.path() / "Applications/Halcyra.app";
    std::filesystem::create_directories(downloaded);
    std::filesystem::create_directories(installed);
    const char* previous = std::getenv("HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // HOME belongs to the whole process, so the bundles and both calls to live() have to come
    // between setting it and putting it back.
    const AppBundle fromDownloads(downloaded);
    const AppBundle fromApplications(installed);
    const auto inDownloads = DiagnosticsBundle::About::live(&fromDownloads);
    const auto inApplications = DiagnosticsBundle::About::live(&fromApplications);
    // A HOME that was unset is removed again instead of being left as an empty string, which later
    // code could tell apart.
    if (previous != nullptr) {
        ::setenv("HOME", kept.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(inDownloads.locationProblem, "downloads");
    EXPECT_EQ(inDownloads.bundlePath, downloaded.string());
    // An Applications folder inside the person's home counts as a proper place, so no problem is
    // reported.
    EXPECT_EQ(inApplications.locationProblem, std::nullopt);
}

}  // namespace
}  // namespace halcyra

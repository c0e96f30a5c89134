/*
 * Runs LogFile against real files in temporary folders and checks the bytes left on disk. append
 * writes raw bytes, while line adds a UTC stamp and a line feed. Once a write would take the log
 * past its size limit, the file becomes the ".1" predecessor and a fresh one begins. lastLine
 * reads the file back as UTF-8 text and gives none if that fails. The tests cover rotation from a
 * table of steps, then logs that cannot be created or read, stamps and ill-formed text, and
 * finally eight threads writing at once.
 */
#include "core/supervision/LogFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/supervision/LogTime.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Equals 10,485,760 bytes. The table cases are written relative to it and follow a change, but the
// static_assert in the last test ties it to 160 chunks of 64 KiB.
constexpr std::uint64_t kLimit = LogFile::rotateThreshold;
const char* const kStampPattern = R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\])";

// Files near the threshold are compared in run-length form: exact, yet a failure
// prints a few pairs instead of ten megabytes.
using Runs = std::vector<std::pair<char, std::uint64_t>>;

// "aab" becomes {a,2}, {b,1}. Empty input gives an empty list, which runsAt keeps distinct from
// none: an empty file is there, a missing one is not.
Runs runsOf(const std::string& bytes) {
    Runs runs;
    std::size_t start = 0;
    while (start < bytes.size()) {
        // For the last run find_first_not_of returns npos, which min cuts down to the size;
        // without that the final count would be huge.
        const std::size_t end =
            std::min(bytes.find_first_not_of(bytes[start], start), bytes.size());
        runs.emplace_back(bytes[start], end - start);
        start = end;
    }
    return runs;
}

std::string expand(const Runs& runs) {
    std::string bytes;
    for (const auto& [c, count] : runs) {
        bytes.append(count, c);
    }
    return bytes;
}

// A file's contents in run-length form, or none when nothing is at the path.
std::optional<Runs> runsAt(const fs::path& path) {
    if (!fs::exists(path)) {
        return std::nullopt;
    }
    return runsOf(readFile(path));
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        entries.push_back(entry.path());
    }
    // Directory iteration has no defined order, so the list is sorted before tests compare it.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Sets a local time zone far from UTC (no tz database needed) for one test, so a
// stamp taken from local time instead of UTC shows.
class FarFromUtc {
public:
    FarFromUtc() {
        if (const char* old = std::getenv("TZ")) {
            // Copied into a string because the setenv below may invalidate the text getenv points
            // to.
            saved_ = old;
        }
        ::setenv("TZ", "XYZ-5:30", 1);
        ::tzset();
    }
    // TZ belongs to the whole process, so it must be put back for later tests; tzset makes the C
    // library take up the change.
    ~FarFromUtc() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // None means TZ was not set at all, which the destructor restores by unsetting it; an empty TZ
    // would be a different setting.
    std::optional<std::string> saved_;
};

// ---------------------------------------------------------------------------
// Size limit and rotation

struct Step {
    // When true, the step closes the log, and `fill` and `count` are not used.
    bool close = false;
    char fill = 0;
    std::uint64_t count = 0;
};
Step put(char fill, std::uint64_t count) {
    return {false, fill, count};
}
// Used by the case where a closed log still counts: 4 bytes written plus kLimit - 4 dropped make
// exactly kLimit, so the single 'y' rotates. The predecessor then holds just the 4 bytes that
// reached the disk.
Step closeLog() {
    return {true, 0, 0};
}

// One run of LogFileRotation: files to lay out, steps to perform, files expected afterwards.
// `name` ends up in the test's name, so it must be unique and made of letters and digits.
struct RotationCase {
    const char* name;
    std::optional<Runs> logBefore;          // none: no file before opening
    std::optional<Runs> predecessorBefore;  // none: no ".1" before opening
    std::vector<Step> steps;
    Runs logAfter;
    std::optional<Runs> predecessorAfter;  // none: no ".1" afterwards
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in RotationCase's
// namespace; without it a failure would dump the raw bytes of the struct.
void PrintTo(const RotationCase& c, std::ostream* os) {
    *os << c.name;
}

class LogFileRotation : public ::testing::TestWithParam<RotationCase> {};

// The rotation check comes before the write. In SecondRotationReplacesOlderPredecessor the full
// 'a' file moves over 'z' when 'b' arrives, 'b' and 'c' then fill the new log to exactly kLimit,
// and 'd' moves that file over 'a'. Just one older generation is kept, so both 'z' and 'a' are
// gone at the end.
TEST_P(LogFileRotation, LeavesExactlyTheExpectedFiles) {
    const RotationCase& c = GetParam();
    TempDir dir;
    const fs::path url = dir / "web.log";
    const fs::path predecessor = dir / "web.log.1";
    if (c.logBefore) {
        writeFile(url, expand(*c.logBefore));
    }
    if (c.predecessorBefore) {
        writeFile(predecessor, expand(*c.predecessorBefore));
    }

    {
        // Lives in its own block so that the log is destroyed before the files are examined.
        LogFile log(url);
        for (const Step& step : c.steps) {
            if (step.close) {
                log.close();
            } else {
                log.append(std::string(step.count, step.fill));
            }
        }
    }

    EXPECT_EQ(runsAt(url), c.logAfter);
    EXPECT_EQ(runsAt(predecessor), c.predecessorAfter);
    // "web.log" sorts before "web.log.1", so this order matches the sorted result of entriesOf.
    std::vector<fs::path> expectedEntries{url};
    if (c.predecessorAfter) {
        expectedEntries.push_back(predecessor);
    }
    EXPECT_EQ(entriesOf(dir.path()), expectedEntries) << "only the log and its one predecessor";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFileRotation,
    ::testing::Values(
        RotationCase{"ExistingLogIsContinued",
                     Runs{{'o', 10}},
                     std::nullopt,
                     {put('n', 5)},
                     Runs{{'o', 10}, {'n', 5}},
                     std::nullopt},
        // The size found at opening counts: 10,485,700 + 60 reaches the limit exactly.
        RotationCase{"ReachingTheLimitExactlyDoesNotRotate",
                     Runs{{'a', kLimit - 60}},
                     std::nullopt,
                     {put('b', 60)},
                     Runs{{'a', kLimit - 60}, {'b', 60}},
                     std::nullopt},
        RotationCase{"NextByteAfterTheLimitRotatesFirst",
                     Runs{{'a', kLimit - 60}},
                     std::nullopt,
                     {put('b', 60), put('c', 1)},
                     Runs{{'c', 1}},
                     Runs{{'a', kLimit - 60}, {'b', 60}}},
        RotationCase{"OversizedAppendToEmptyFileLandsWholeInFreshFile",
                     std::nullopt,
                     std::nullopt,
                     {put('d', kLimit + 1)},
                     Runs{{'d', kLimit + 1}},
                     Runs{}},
        RotationCase{"AppendAfterOversizedOneRotatesAgain",
                     std::nullopt,
                     std::nullopt,
                     {put('d', kLimit + 1), put('e', 1)},
                     Runs{{'e', 1}},
                     Runs{{'d', kLimit + 1}}},
        RotationCase{"SecondRotationReplacesOlderPredecessor",
                     Runs{{'a', kLimit}},
                     Runs{{'z', 5}},
                     {put('b', 1), put('c', kLimit - 1), put('d', 1)},
                     Runs{{'d', 1}},
                     Runs{{'b', 1}, {'c', kLimit - 1}}},
        // Already past the limit, so an empty append that were not ignored would rotate.
        RotationCase{"EmptyAppendNeitherWritesNorRotates",
                     Runs{{'a', kLimit + 1}},
                     std::nullopt,
                     {put('x', 0)},
                     Runs{{'a', kLimit + 1}},
                     std::nullopt},
        RotationCase{"BytesDroppedAfterCloseCountTowardsRotationWhichReopens",
                     std::nullopt,
                     std::nullopt,
                     {put('k', 4), closeLog(), put('x', kLimit - 4), put('y', 1)},
                     Runs{{'y', 1}},
                     Runs{{'k', 4}}}),
    [](const ::testing::TestParamInfo<RotationCase>& tested) { return tested.param.name; });

TEST(LogFile, RotationReplacesAPredecessorThatIsAFolder) {
    TempDir dir;
    // rename cannot put a file over a folder, and the entry inside means that a plain remove would
    // fail as well; the whole tree has to go first.
    writeFile(dir / "app.log" / "web.log.1" / "inside", "old");
    const fs::path url = dir / "app.log" / "web.log";
    writeFile(url, std::string(kLimit, 'a'));

    LogFile log(url);
    // The file already holds exactly kLimit bytes, so one more byte is enough to rotate.
    log.append("b");

    EXPECT_EQ(runsAt(dir / "app.log" / "web.log.1"), (Runs{{'a', kLimit}}));
    EXPECT_EQ(readFile(url), "b");
}

// ---------------------------------------------------------------------------
// Failure to create the log

TEST(LogFile, FolderThatCannotBeCreatedDropsEverythingQuietly) {
    TempDir dir;
    // A regular file in the middle of the path stops even root (ENOTDIR).
    writeFile(dir / "file", "plain");
    const fs::path url = dir.path() / "file" / "logs" / "app.log";

    LogFile log(url);
    log.line("hello");
    // Past the limit, so a rotation tries (and fails) to create the file again.
    log.append(std::string(kLimit + 1, 'x'));
    log.line("after");

    EXPECT_EQ(log.lastLine(), std::nullopt);
    EXPECT_EQ(log.url(), url);
    EXPECT_EQ(readFile(dir / "file"), "plain");
    // Neither a "logs" folder nor a predecessor may appear next to the file.
    EXPECT_EQ(entriesOf(dir.path()), std::vector<fs::path>{dir / "file"});
}

TEST(LogFile, LinesAfterCloseAreDroppedQuietly) {
    TempDir dir;
    const fs::path url = dir / "app.log";
    LogFile log(url);
    log.line("before");
    log.close();
    log.line("after");
    log.append("raw");
    // A second close must be harmless.
    log.close();

    // regex_match has to cover the whole file, so any trace of "after" or "raw" would fail it.
    EXPECT_TRUE(std::regex_match(readFile(url),
                                 std::regex(std::string("^") + kStampPattern + " before\n$")))
        << readFile(url);
}

// ---------------------------------------------------------------------------
// Last line

TEST(LogFile, LastLineReadsTheFileAsText) {
    // Line feeds at the end are skipped, while other white space belongs to the line. Text is
    // judged as a whole file: a stray \xFF in the first line yields none although "last" itself is
    // well-formed.
    struct Case {
        const char* name;
        std::string contents;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"trailing line feeds", "first\ndone\n\n\n", "done"},
        {"no final line feed", "a\nb", "b"},
        {"only line feeds", "\n\n\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"three spaces kept", "first\n   ", "   "},
        {"three spaces with line feed kept", "first\n   \n", "   "},
        {"no trimming, carriage return kept", "x\n\tpadded  \r\n\n", "\tpadded  \r"},
        {"multibyte text", "earlier\ncaf\xC3\xA9 \xF0\x9F\x93\x9D\n",
         "caf\xC3\xA9 \xF0\x9F\x93\x9D"},
        {"stray byte before the last line", "\xFF\nlast\n", std::nullopt},
        {"overlong form", "\xC0\xAF\n", std::nullopt},
        {"surrogate", "ok \xED\xA0\x80\n", std::nullopt},
        {"beyond U+10FFFF", "ok \xF4\x90\x80\x80\n", std::nullopt},
        {"cut off in a sequence", "ok \xE2\x82", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "app.log", c.contents);
        // Opening must leave existing contents in place, since lastLine is asked without anything
        // having been written.
        const LogFile log(dir / "app.log");
        EXPECT_EQ(log.lastLine(), c.expected);
    }
}

TEST(LogFile, LastLineIsNoneWhenTheFileCannotBeRead) {
    TempDir dir;
    {
        LogFile removed(dir / "gone.log");
        removed.line("written");
        // Removed while the log is still open: the answer must depend on what is at the path now,
        // not on the file the log wrote to.
        fs::remove(dir / "gone.log");
        EXPECT_EQ(removed.lastLine(), std::nullopt) << "missing file";
    }
    {
        fs::create_directory(dir / "folder.log");
        const LogFile folder(dir / "folder.log");
        EXPECT_EQ(folder.lastLine(), std::nullopt) << "a folder at the log's path";
    }
}

// A FIFO in a log's place would hold an ordinary open up until someone reads it,
// and a device has no end to read to: neither may stall the shell.
TEST(LogFile, AFifoOrDeviceInTheLogsPlaceNeitherBlocksNorRunsAway) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to a device without end",
         [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir / "web.log";
        // A failed ASSERT inside `place` leaves just that function; the test is marked as failed
        // but carries on to the child run.
        c.place(path);
        // The log is used in a child process so that a blocked open or an endless read shows up as
        // an outcome of -1 instead of hanging the whole test run. The child returns 0 when
        // lastLine is none and 1 when it found something.
        const int outcome = test::runInChild([&] {
            LogFile log(path);
            log.line("dropped");
            return log.lastLine().has_value() ? 1 : 0;
        });
        EXPECT_EQ(outcome, 0) << "-1: the log blocked or ran away";
        // What stood there is left as it was.
        EXPECT_FALSE(fs::is_regular_file(path));
    }
}

// ---------------------------------------------------------------------------
// Time stamps

TEST(LogFile, TimeStampsAreUtcToTheSecond) {
    using namespace std::chrono;
    // Must stay alive for the whole test. In POSIX notation "XYZ-5:30" lies 5 h 30 min ahead of
    // UTC, so the epoch taken as local time would read 05:30:00.
    const FarFromUtc zone;
    struct Case {
        system_clock::time_point moment;
        const char* expected;
    };
    const Case cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {sys_days{2026y / March / 1} + 9h + 30min + 5s, "2026-03-01T09:30:05Z"},
        // Fractions are cut off, not rounded up into the next second (or day).
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59Z"},
        {sys_days{2100y / January / 1}, "2100-01-01T00:00:00Z"},
        {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59Z"},
    };
    // The last case lies 1 ms before the epoch. Cutting towards zero would give
    // 1970-01-01T00:00:00Z, so the conversion has to round down to the earlier second.
    for (const Case& c : cases) {
        EXPECT_EQ(iso8601Utc(c.moment), c.expected);
    }
}

TEST(LogFile, LineIsStampedWithTheCurrentUtcMoment) {
    const FarFromUtc zone;
    TempDir dir;
    LogFile log(dir / "app.log");

    const auto before = std::chrono::system_clock::now();
    log.line("text");
    const auto after = std::chrono::system_clock::now();

    const std::string contents = readFile(dir / "app.log");
    ASSERT_TRUE(
        std::regex_match(contents, std::regex(std::string("^") + kStampPattern + " text\n$")))
        << contents;
    // Stamps of this fixed shape sort like the moments they name.
    const std::string stamp = contents.substr(1, contents.find(']') - 1);
    // Both bounds are cut to whole seconds like the stamp itself, and the comparisons allow
    // equality because all three usually fall in the same second.
    EXPECT_LE(iso8601Utc(before), stamp);
    EXPECT_GE(iso8601Utc(after), stamp);
    // lastLine returns the stamp along with the text; just the final line feed is missing.
    EXPECT_EQ(log.lastLine(), contents.substr(0, contents.size() - 1));
}

TEST(LogFile, LineWritesIllFormedTextAsReplacementCharacters) {
    // The UTF-8 form of U+FFFD.
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string written;
    };
    // The number of marks matters. \xFF and \xFE are each invalid alone and give two, while
    // \xF0\x9F\x93 is the valid start of one sequence and gives a single mark before the kept 'x'.
    // \xC0 can never start a sequence, so \xC0\xAF gives two again.
    const Case cases[] = {
        {"well-formed text unchanged", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"stray bytes", "bad \xFF\xFE end", "bad " + replacement + replacement + " end"},
        {"cut-off sequence is one character", "\xF0\x9F\x93x", replacement + "x"},
        {"overlong form", "\xC0\xAF", replacement + replacement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogFile log(dir / "app.log");
        log.line(c.text);
        const std::string contents = readFile(dir / "app.log");
        // The first "] " ends the stamp; adding 2 skips it to reach the text.
        const std::size_t textStart = contents.find("] ") + 2;
        EXPECT_EQ(contents.substr(textStart), c.written + "\n");
        // Ill-formed bytes written as they came would make lastLine return none for the whole
        // file.
        EXPECT_NE(log.lastLine(), std::nullopt) << "the log stays readable as text";
    }
}

// ---------------------------------------------------------------------------
// Concurrent writers

TEST(LogFile, ConcurrentLinesStayWhole) {
    constexpr int kWriters = 8;
    // 3,200 lines of under 350 bytes each stay near 1.1 MB, far below the limit, so no rotation
    // can split them across two files.
    constexpr int kLinesEach = 400;
    const auto padding = [](int writer, int index) {
        return static_cast<std::size_t>((writer * 131 + index * 17) % 300);
    };
    TempDir dir;
    {
        LogFile log(dir / "app.log");
        std::latch start(kWriters);
        std::vector<std::thread> writers;
        writers.reserve(kWriters);
        for (int w = 0; w < kWriters; ++w) {
            // `w` is captured by value because the loop goes on changing it; the log and the latch
            // can be references since the threads are joined before either is destroyed.
            writers.emplace_back([&, w] {
                // Holds each thread until all eight have started, so that their writes really
                // overlap.
                start.arrive_and_wait();
                for (int i = 0; i < kLinesEach; ++i) {
                    log.line("writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                             std::string(padding(w, i), '#'));
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
    }

    const std::string contents = readFile(dir / "app.log");
    ASSERT_FALSE(contents.empty());
    EXPECT_EQ(contents.back(), '\n');
    const std::regex shape(std::string("^") + kStampPattern + R"( writer (\d+) line (\d+) (#*)$)");
    std::vector<int> nextIndex(kWriters, 0);
    int count = 0;
    std::size_t start = 0;
    while (start < contents.size()) {
        const std::size_t end = contents.find('\n', start);
        // A last line without a line feed would give npos, and `end + 1` would wrap to 0 and
        // restart the loop forever.
        ASSERT_NE(end, std::string::npos);
        const std::string oneLine = contents.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(oneLine, m, shape)) << "line " << count << ": " << oneLine;
        const int w = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        // Must be an ASSERT, because `w` comes from the file and indexes nextIndex below.
        ASSERT_LT(w, kWriters);
        // Each writer's lines appear once, in the order it wrote them.
        EXPECT_EQ(i, nextIndex[w]) << oneLine;
        // Continues from the index just seen, so one lost line is reported once and not again for
        // each line after it.
        nextIndex[w] = i + 1;
        EXPECT_EQ(static_cast<std::size_t>(m[3].length()), padding(w, i)) << oneLine;
        ++count;
    }
    EXPECT_EQ(count, kWriters * kLinesEach);
    // Catches lines missing at a writer's end, which the order check above cannot notice.
    EXPECT_EQ(nextIndex, std::vector<int>(kWriters, kLinesEach));
}

TEST(LogFile, ConcurrentAppendsAcrossARotationKeepEveryChunk) {
    // 320 chunks of 64 KiB are two thresholds' worth: exactly one rotation, after the
    // 160th chunk, so every chunk must be found whole in the log or its predecessor.
    constexpr int kWriters = 8;
    constexpr int kChunksEach = 40;
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    static_assert(std::size_t{kWriters} * kChunksEach * kChunk == 2 * kLimit);
    TempDir dir;
    {
        LogFile log(dir / "worker.log");
        std::latch start(kWriters);
        std::vector<std::thread> writers;
        writers.reserve(kWriters);
        for (int w = 0; w < kWriters; ++w) {
            writers.emplace_back([&, w] {
                // Each writer has its own letter, 'A' to 'H', so a chunk can be traced back to its
                // writer.
                const std::string chunk(kChunk, static_cast<char>('A' + w));
                start.arrive_and_wait();
                for (int i = 0; i < kChunksEach; ++i) {
                    log.append(chunk);
                }
            });
        }
        for (auto& t : writers) {
            t.join();
        }
    }

    std::map<char, int> chunksPerWriter;
    for (const fs::path& file : {dir / "worker.log.1", dir / "worker.log"}) {
        SCOPED_TRACE(file.filename().string());
        const std::string contents = readFile(file);
        // 160 chunks of 65,536 bytes fill each file to exactly the limit. This has to hold before
        // the loop, whose steps rely on the size being a multiple of kChunk.
        ASSERT_EQ(contents.size(), kLimit);
        for (std::size_t offset = 0; offset < contents.size(); offset += kChunk) {
            const char fill = contents[offset];
            // As all chunks have the same size, each must start at a multiple of kChunk and hold a
            // single letter; a second letter means that two writes were mixed.
            ASSERT_EQ(std::string_view(contents).substr(offset, kChunk).find_first_not_of(fill),
                      std::string_view::npos)
                << "chunk at " << offset << " is not whole";
            ++chunksPerWriter[fill];
        }
    }
    for (int w = 0; w < kWriters; ++w) {
        // operator[] yields 0 for a letter that was never seen, so a writer whose chunks are all
        // lost fails here too.
        EXPECT_EQ(chunksPerWriter[static_cast<char>('A' + w)], kChunksEach) << "writer " << w;
    }
}

}  // namespace
}  // namespace halcyra

#include "core/diagnostics/LogTail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// What a folder holds before the tail is read: the log and its predecessor, each
// absent (none) or with these bytes.
struct Files {
    std::optional<std::string> log;
    std::optional<std::string> predecessor;
};

std::optional<std::string> tailOf(const Files& files, std::int64_t maxBytes) {
    test::TempDir dir;
    if (files.log) test::writeFile(dir / "app.log", *files.log);
    if (files.predecessor) test::writeFile(dir / "app.log.1", *files.predecessor);
    return LogTail::read(dir / "app.log", maxBytes);
}

TEST(LogTail, CombinesTheLogWithItsPredecessorAndCutsOnlyAFullWindow) {
    const struct {
        const char* name;
        Files files;
        std::int64_t maxBytes;
        std::optional<std::string> expected;
    } cases[] = {
        {"nothing there", {}, 10, std::nullopt},
        {"only a short predecessor", {std::nullopt, "ab\ncd\n"}, 100, "ab\ncd\n"},
        // The last 8 bytes are "\nabcdef\n": full, so cut after the first line feed.
        {"only a long predecessor", {std::nullopt, "0123\nabcdef\n"}, 8, "abcdef\n"},
        {"empty log, no predecessor", {"", std::nullopt}, 10, ""},
        {"empty log tops up from the predecessor", {"", "xyz\n"}, 10, "xyz\n"},
        {"short log after its predecessor", {"cc\n", "p\n"}, 100, "p\ncc\n"},
        // 3 bytes of log, the last 4 of the predecessor ("yyy\n", a partial line):
        // the window is full, so the partial line goes.
        {"predecessor's partial line dropped", {"cc\n", "xx\nyyyy\n"}, 7, "cc\n"},
        // The log fills the window by itself; the predecessor is not read.
        {"log larger than the window", {"aaaa\nbbbb\ncccc\n", "PRED\n"}, 12, "bbbb\ncccc\n"},
        {"full window without a line feed", {"abcdefghij", std::nullopt}, 6, "efghij"},
        {"not full, no line feed, kept whole", {"abc", "de"}, 10, "deabc"},
        {"window of zero", {"abc\n", "x\n"}, 0, std::nullopt},
        {"negative window", {"abc\n", "x\n"}, -5, std::nullopt},
        // Invalid bytes become U+FFFD, one per maximal ill-formed subpart.
        {"raw bytes of a child",
         {"ok \xff\xfe end\n", std::nullopt},
         100,
         "ok \xEF\xBF\xBD\xEF\xBF\xBD end\n"},
        {"character cut by the window",
         {"\xC3\xA9\xC3\xA9", std::nullopt},
         3,
         "\xEF\xBF\xBD\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tailOf(c.files, c.maxBytes), c.expected);
    }
}

TEST(LogTail, ShortLogAfterALargePredecessorKeepsTheNewestTwoMebibytes) {
    constexpr std::int64_t window = LogTail::archiveBytes;
    ASSERT_EQ(window, 2'097'152);
    // Lines of varying length, so that the window's start falls inside a line.
    std::string predecessor;
    for (int i = 0; predecessor.size() < 5 * 1024 * 1024; ++i) {
        predecessor += "line " + std::to_string(i) + std::string(i % 37, '.') + "\n";
    }
    std::string log;
    for (int i = 0; log.size() < 100; ++i) log += "new " + std::to_string(i) + "\n";
    log.resize(99);
    log += "\n";
    ASSERT_EQ(log.size(), 100u);

    const auto fromPredecessor = predecessor.substr(predecessor.size() - (window - 100));
    ASSERT_NE(fromPredecessor.front(), 'l') << "the window should start inside a line";
    const auto firstFeed = fromPredecessor.find('\n');

    const auto tail = tailOf({log, predecessor}, window);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(*tail, fromPredecessor.substr(firstFeed + 1) + log);
    EXPECT_EQ(tail->rfind("line ", 0), 0u);
}

TEST(LogTail, SomethingOtherThanARegularFileCountsAsMissing) {
    test::TempDir dir;
    // A FIFO would block a plain open until a writer came; /dev/zero never ends.
    ASSERT_EQ(::mkfifo((dir / "web.log").c_str(), 0600), 0);
    test::writeFile(dir / "web.log.1", "older\n");
    EXPECT_EQ(LogTail::read(dir / "web.log", 100), "older\n");

    fs::create_symlink("/dev/zero", dir / "worker.log");
    EXPECT_EQ(LogTail::read(dir / "worker.log", 100), std::nullopt);
}

TEST(LogTail, UnreadableLogFallsBackToItsPredecessor) {
    // A folder in the log's place cannot be read as a log (tests run as root, so
    // permission bits would not stop the read).
    test::TempDir dir;
    fs::create_directory(dir / "menu.log");
    test::writeFile(dir / "menu.log.1", "older\n");
    EXPECT_EQ(LogTail::read(dir / "menu.log", 100), "older\n");
}

}  // namespace
}  // namespace halcyra

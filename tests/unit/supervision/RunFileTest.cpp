// The records in the data folder's "run" folder: the worker's format, and reading
// whatever may stand at a record's path without blocking or running away.
#include "core/supervision/RunFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "core/supervision/ServerRecord.h"
#include "core/supervision/WorkerRecord.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Shared by the exact-file test and the reading test below. A change to a value here must be
// repeated in the expected text of the former.
const WorkerRecord worker{.pid = 4242,
                          .startTime = 1'700'000'000'123'456,
                          .appPid = 4200,
                          .bundlePath = "/opt/Apps/Halcyra.app"};

TEST(WorkerRecord, WritesTheExactFileNextToTheServerRecord) {
    TempDir home;
    EXPECT_EQ(WorkerRecord::url(home.path()), home / "run/worker.json");
    // The result is an optional error, so nullopt means success. The test creates no "run" folder
    // beforehand; writing has to provide it.
    ASSERT_EQ(worker.write(home.path()), std::nullopt);
    // Compared byte for byte: keys in alphabetical order, a blank on both sides of each colon,
    // slashes escaped as \/, and no newline at the end.
    EXPECT_EQ(readFile(home / "run/worker.json"),
              "{\n"
              "  \"appPid\" : 4200,\n"
              "  \"bundlePath\" : \"\\/opt\\/Apps\\/Halcyra.app\",\n"
              "  \"pid\" : 4242,\n"
              "  \"startTime\" : 1700000000123456\n"
              "}");
    EXPECT_EQ(WorkerRecord::read(home.path()), worker);

    // Values at the edges of their types must survive the round trip. The largest 64-bit start
    // time has no exact double, so it has to be handled as an integer; the path holds a two-byte
    // UTF-8 letter, quotes and a backslash. The literal is split after \xa9 because a hex escape
    // takes in all hex digits that follow, including the d of "dia".
    WorkerRecord extreme{.pid = std::numeric_limits<std::int32_t>::min(),
                         .startTime = std::numeric_limits<std::uint64_t>::max(),
                         .appPid = std::numeric_limits<std::int32_t>::max(),
                         .bundlePath =
                             "/m\xc3\xa9"
                             "dia/\"quoted\"\\/Halcyra.app"};
    ASSERT_EQ(extreme.write(home.path()), std::nullopt);
    EXPECT_EQ(WorkerRecord::read(home.path()), extreme);

    WorkerRecord::remove(home.path());
    EXPECT_FALSE(fs::exists(home / "run/worker.json"));
    WorkerRecord::remove(home.path());  // already gone: nothing happens
}

TEST(WorkerRecord, DecodesStrictly) {
    // An unknown key such as "extra" is ignored and does not make the record unreadable.
    EXPECT_EQ(WorkerRecord::decode(
                  R"({"appPid":4200,"bundlePath":"/b","pid":4242,"startTime":7,"extra":[1]})"),
              (WorkerRecord{.pid = 4242, .startTime = 7, .appPid = 4200, .bundlePath = "/b"}));
    // Each text differs from a readable record in one way.
    const char* texts[] = {
        R"({"bundlePath":"/b","pid":2,"startTime":4})",
        R"({"appPid":1,"pid":2,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2})",
        R"({"appPid":1,"bundlePath":"/b","pid":"2","startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2.0,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2147483648,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"startTime":-1})",
        R"({"appPid":null,"bundlePath":"/b","pid":2,"startTime":4})",
        R"({"appPid":1,"bundlePath":5,"pid":2,"startTime":4})",
        R"([{"appPid":1,"bundlePath":"/b","pid":2,"startTime":4}])",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"startTime":4)",
        "",
    };
    // Strict means that no value is converted: "2" and 2.0 are refused as a pid although both
    // could be read as 2. 2147483648 is one more than a signed 32-bit number holds, and is refused
    // rather than wrapped to a negative pid.
    for (const char* text : texts) EXPECT_EQ(WorkerRecord::decode(text), std::nullopt) << text;
}

// Whatever stands at a record's path, reading it ends at once: only a regular file
// of a sensible size is read.
TEST(RunFile, RecordsAreReadOnlyFromRegularFilesAndNeverBlock) {
    const std::string serverText =
        ServerRecord{.pid = 1, .startTime = 2, .bundlePath = "/b"}.encoded();
    const std::string workerText = worker.encoded();
    struct Case {
        const char* name;
        // Puts something at the path; the readable text is passed for the size cases.
        std::function<void(const fs::path&, const std::string&)> place;
        // Whether both records must be found; each case is placed at both paths and must give the
        // same answer for each.
        bool readable;
    };
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never comes to an end,
    // so a careless read would hang or keep growing.
    const Case cases[] = {
        {"a regular record",
         [](const fs::path& at, const std::string& text) { writeFile(at, text); }, true},
        {"a record padded to the limit",
         [](const fs::path& at, const std::string& text) {
             // Blanks after the JSON do not change its meaning, and they bring the file to exactly
             // maxBytes, the largest size still read. The subtraction is unsigned, so the text
             // itself must not be longer than the limit.
             writeFile(at, text + std::string(RunFile::maxBytes - text.size(), ' '));
         },
         true},
        {"a FIFO",
         [](const fs::path& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         false},
        {"a link to a device without end",
         [](const fs::path& at, const std::string&) { fs::create_symlink("/dev/zero", at); },
         false},
        {"a folder", [](const fs::path& at, const std::string&) { fs::create_directory(at); },
         false},
        {"a record padded past the limit",
         [](const fs::path& at, const std::string& text) {
             // One byte more than the case above, and again nothing but blanks, so size alone is
             // the reason for refusing it.
             writeFile(at, text + std::string(RunFile::maxBytes + 1 - text.size(), ' '));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        // The cases put their files in place directly, without write(), so the folder has to exist
        // first.
        fs::create_directories(home / "run");
        c.place(ServerRecord::url(home.path()), serverText);
        c.place(WorkerRecord::url(home.path()), workerText);
        // The reading happens in a child process, so a read that hangs does not hang the test. The
        // child's memory is its own, so the answer travels as a number: 1 for the server record
        // plus 2 for the worker record. Both give 3, and a lone 1 or 2 tells which of them was
        // read.
        const int found = test::runInChild([&] {
            const bool server = ServerRecord::read(home.path()).has_value();
            const bool worker = WorkerRecord::read(home.path()).has_value();
            return (server ? 1 : 0) + (worker ? 2 : 0);
        });
        EXPECT_EQ(found, c.readable ? 3 : 0) << "-1: the reading blocked or ran away";
    }
}

}  // namespace
}  // namespace halcyra

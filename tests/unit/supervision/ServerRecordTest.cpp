/*
 * Checks the small JSON file by which one launch tells the next about the web server it started. A
 * record is written below a home folder and read back from there, and the tests pin its place, its
 * exact text and what is accepted on the way in. Writing returns none on success and a sentence on
 * failure, while reading and decoding return none for whatever they cannot use. Removing reports
 * nothing. Each test works in temporary folders of its own, so they share no state.
 */
#include "core/supervision/ServerRecord.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Every field is filled and the two ids differ, so a lost or swapped field shows. The start time
// is far above the 32-bit range, which would reveal a narrowed number.
ServerRecord fullRecord() {
    return ServerRecord{.pid = 4242,
                        .startTime = 1'700'000'000'123'456,
                        .port = 31100,
                        .bundlePath = "/opt/Apps/Halcyra.app",
                        .version = "1.4.0",
                        .build = "0123abcd",
                        .appPid = 4200};
}

// Lists one level, with names that start with a dot included, so a forgotten temporary file cannot
// hide. The set makes the comparison independent of the order in which the folder is listed. A
// missing folder throws.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(ServerRecord, FileLivesInTheRunFolder) {
    EXPECT_EQ(ServerRecord::url("/home/u/.local/share/Halcyra"),
              fs::path("/home/u/.local/share/Halcyra/run/web-server.json"));
}

// The text is compared byte for byte: keys in alphabetical order, two spaces of indent, a space on
// both sides of the colon, "/" written as "\/", and no line break at the end. An absent version or
// build leaves its key out instead of writing null.
TEST(ServerRecord, WritesTheExactFile) {
    struct Case {
        const char* name;
        ServerRecord record;
        const char* expected;
    };
    ServerRecord bare = fullRecord();
    bare.version.reset();
    bare.build.reset();
    ServerRecord versionOnly = fullRecord();
    versionOnly.build.reset();
    const Case cases[] = {
        {"with version and build", fullRecord(),
         "{\n"
         "  \"appPid\" : 4200,\n"
         "  \"build\" : \"0123abcd\",\n"
         "  \"bundlePath\" : \"\\/opt\\/Apps\\/Halcyra.app\",\n"
         "  \"pid\" : 4242,\n"
         "  \"port\" : 31100,\n"
         "  \"startTime\" : 1700000000123456,\n"
         "  \"version\" : \"1.4.0\"\n"
         "}"},
        {"the five keys alone", bare,
         "{\n"
         "  \"appPid\" : 4200,\n"
         "  \"bundlePath\" : \"\\/opt\\/Apps\\/Halcyra.app\",\n"
         "  \"pid\" : 4242,\n"
         "  \"port\" : 31100,\n"
         "  \"startTime\" : 1700000000123456\n"
         "}"},
        {"version without build", versionOnly,
         "{\n"
         "  \"appPid\" : 4200,\n"
         "  \"bundlePath\" : \"\\/opt\\/Apps\\/Halcyra.app\",\n"
         "  \"pid\" : 4242,\n"
         "  \"port\" : 31100,\n"
         "  \"startTime\" : 1700000000123456,\n"
         "  \"version\" : \"1.4.0\"\n"
         "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh home for each case, so that a file from the case before cannot be read by
        // mistake.
        TempDir home;
        // None means success here. Stop otherwise, since the file checks below would only repeat
        // the failure.
        ASSERT_EQ(c.record.write(home.path()), std::nullopt);
        EXPECT_EQ(readFile(ServerRecord::url(home.path())), c.expected);
        EXPECT_EQ(ServerRecord::read(home.path()), c.record);
    }
}

// The numbers sit at the ends of their types and must come back unchanged. A start time of
// 18446744073709551615 would be rounded if it passed through a double. The empty version must come
// back as an empty text and not as an absent one.
TEST(ServerRecord, RoundTripsExtremeValues) {
    // The path mixes a two-byte UTF-8 letter, quotes, a backslash and slashes, which all have to
    // survive escaping. Its literal is split after \xa9 because the following "d" is a hex digit
    // and would be read as part of the escape.
    ServerRecord record{.pid = std::numeric_limits<std::int32_t>::min(),
                        .startTime = std::numeric_limits<std::uint64_t>::max(),
                        .port = 0,
                        .bundlePath =
                            "/m\xc3\xa9"
                            "dia/\"quoted\"\\/Halcyra.app",
                        .version = "",
                        .build = std::nullopt,
                        .appPid = std::numeric_limits<std::int32_t>::max()};
    TempDir home;
    ASSERT_EQ(record.write(home.path()), std::nullopt);
    EXPECT_EQ(ServerRecord::read(home.path()), record);
}

TEST(ServerRecord, WriteCreatesFoldersReplacesTheFileAndLeavesNoTemporaryFile) {
    TempDir temp;
    // None of these folders exists yet, so the write has to create the whole chain down to "run".
    const fs::path home = temp / "not/yet/there";
    ServerRecord first = fullRecord();
    ASSERT_EQ(first.write(home), std::nullopt);
    ServerRecord second = fullRecord();
    second.pid = 5151;
    // The second record has fewer keys than the first, so anything left of the older text would
    // show when it is read back.
    second.version.reset();
    ASSERT_EQ(second.write(home), std::nullopt);
    EXPECT_EQ(ServerRecord::read(home), second);
    EXPECT_EQ(namesIn(home / "run"), std::set<std::string>{"web-server.json"});
}

TEST(ServerRecord, WriteFailuresAreFinishedSentencesAndLeaveNothingBehind) {
    {
        SCOPED_TRACE("a file where the run folder belongs");
        TempDir home;
        // A plain file takes the name of the folder, so creating the folder must fail.
        writeFile(home / "run", "in the way");
        const auto error = fullRecord().write(home.path());
        ASSERT_TRUE(error.has_value());
        // Searching backwards from position 0 can match only at the very start, so 0 means that
        // the text begins with this sentence. The system's own wording inside the brackets is left
        // open.
        EXPECT_EQ(
            error->rfind("The folder " + (home / "run").string() + " could not be created (", 0),
            0u)
            << *error;
        EXPECT_EQ(error->back(), '.');
        // The write must not clear the obstacle away to make room for itself.
        EXPECT_EQ(readFile(home / "run"), "in the way");
    }
    {
        SCOPED_TRACE("a folder where the file belongs");
        TempDir home;
        // A folder stands where the file should go. A file cannot be renamed over a folder, so the
        // write gets as far as its last step and fails there.
        fs::create_directories(ServerRecord::url(home.path()));
        const auto error = fullRecord().write(home.path());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->rfind("The record could not replace " +
                                   ServerRecord::url(home.path()).string() + " (",
                               0),
                  0u)
            << *error;
        EXPECT_EQ(error->back(), '.');
        // Only the obstructing folder is left, so the temporary file was removed after the failed
        // rename.
        EXPECT_EQ(namesIn(home / "run"), std::set<std::string>{"web-server.json"});
    }
}

// A null version or build counts as absent, and unknown keys are skipped, whatever their values
// hold. Both spellings of the slash, "\/b" and "/b", decode to the same path.
TEST(ServerRecord, DecodesOptionalAndExtraKeysLeniently) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> version;
        std::optional<std::string> build;
    };
    const Case cases[] = {
        {"both missing", R"({"appPid":1,"bundlePath":"\/b","pid":2,"port":3,"startTime":4})",
         std::nullopt, std::nullopt},
        {"both null",
         R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":4,"version":null,"build":null})",
         std::nullopt, std::nullopt},
        {"both given, extra keys ignored",
         R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":4,"version":"9","build":"s",
            "extra":{"x":[1,2]},"pidText":"2"})",
         "9", "s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = ServerRecord::decode(c.text);
        // Stops before the record is dereferenced below.
        ASSERT_TRUE(record.has_value());
        // The extra brackets keep the macro from taking the commas in the braces for separate
        // arguments.
        EXPECT_EQ(*record, (ServerRecord{.pid = 2,
                                         .startTime = 4,
                                         .port = 3,
                                         .bundlePath = "/b",
                                         .version = c.version,
                                         .build = c.build,
                                         .appPid = 1}));
    }
}

// The range cases lie one step outside: 2147483648 and -2147483649 for the 32-bit fields,
// 18446744073709551616 for the start time. 2.0 and 2e0 are whole numbers but not written as
// integers, so they are refused. An optional key of the wrong type spoils the whole record,
// although null would pass.
TEST(ServerRecord, RejectsWrongTypesRangesAndShapes) {
    // Each text differs from a readable record in one way.
    const char* texts[] = {
        R"({"appPid":1,"bundlePath":"/b","pid":"2","port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2147483648,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":-2147483649,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2.0,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2e0,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":true,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":null,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":-1})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":18446744073709551616})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":2147483648,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":"3","startTime":4})",
        R"({"appPid":2147483648,"bundlePath":"/b","pid":2,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":5,"pid":2,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":null,"pid":2,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":4,"version":5})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":4,"build":["s"]})",
        // A required key missing, each in turn.
        R"({"bundlePath":"/b","pid":2,"port":3,"startTime":4})",
        R"({"appPid":1,"pid":2,"port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","port":3,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"startTime":4})",
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3})",
        // Not a record at all.
        R"({"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":4)",
        R"([{"appPid":1,"bundlePath":"/b","pid":2,"port":3,"startTime":4}])",
        "null",
        "",
    };
    for (const char* text : texts) {
        EXPECT_EQ(ServerRecord::decode(text), std::nullopt) << text;
    }
}

// Four different failures give the same answer: no run folder, no home, a file that does not
// decode, and a folder in the file's place. A caller cannot tell them apart, and none of them
// throws.
TEST(ServerRecord, ReadGivesNoneForMissingOrUnreadableFiles) {
    TempDir home;
    EXPECT_EQ(ServerRecord::read(home.path()), std::nullopt);
    EXPECT_EQ(ServerRecord::read(home / "no/such/home"), std::nullopt);
    fs::create_directories(home / "run");
    writeFile(ServerRecord::url(home.path()), R"({"pid": "4242"})");
    EXPECT_EQ(ServerRecord::read(home.path()), std::nullopt);
    // The file has to go first, because a folder cannot be created under a name that is taken.
    fs::remove(ServerRecord::url(home.path()));
    fs::create_directories(ServerRecord::url(home.path()));
    EXPECT_EQ(ServerRecord::read(home.path()), std::nullopt);
}

TEST(ServerRecord, RemoveDeletesTheFileAndIgnoresFailures) {
    TempDir home;
    ASSERT_EQ(fullRecord().write(home.path()), std::nullopt);
    ServerRecord::remove(home.path());
    EXPECT_FALSE(fs::exists(ServerRecord::url(home.path())));
    // Only the file goes. The run folder stays.
    EXPECT_TRUE(fs::is_directory(home / "run"));
    // Already gone, or never there: nothing happens and nothing is thrown.
    ServerRecord::remove(home.path());
    // Not even the parent folders exist here, and that is no error either.
    ServerRecord::remove(home / "no/such/home");
}

}  // namespace
}  // namespace halcyra

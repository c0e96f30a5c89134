/*
 * Checks how the program finds the application bundle around its executable and reads the property
 * list inside it. The folder is derived from the path alone, while resources and dictionary values
 * come from disk. Temporary folders hold real files, and a small writer builds binary property
 * lists for texts that XML cannot express. A list that is missing or unusable gives an empty JSON
 * object, so callers have one failure result to handle.
 */
#include "core/platform/Bundle.h"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// Holds one value of each kind that the typed reading test looks up. The escaped ampersand shows
// that entities are decoded and not passed through.
const char* kPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleShortVersionString</key>
	<string>1.2.3 &amp; more</string>
	<key>HalcyraRelease</key>
	<true/>
	<key>Count</key>
	<integer>7</integer>
	<key>Built</key>
	<date>2026-03-01T09:30:05Z</date>
	<key>List</key>
	<array><string>a</string><false/></array>
</dict>
</plist>
)";

// The last folders must be exactly Contents/MacOS, and the one above them needs a name before
// .app, so "/.app" is refused. The name of the executable is free and need not match the bundle.
// These paths need not exist on the machine running the test.
TEST(Bundle, RecognisesOnlyTheAppLayout) {
    struct Case {
        const char* exe;
        std::optional<fs::path> bundle;
    } cases[] = {
        {"/opt/Halcyra.app/Contents/MacOS/Halcyra", fs::path("/opt/Halcyra.app")},
        {"/x/Other Name.app/Contents/MacOS/tool", fs::path("/x/Other Name.app")},
        {"/work/build/src/app/Halcyra", std::nullopt},
        {"/opt/Halcyra/Contents/MacOS/Halcyra", std::nullopt},
        {"/opt/Halcyra.app/Contents/Linux/Halcyra", std::nullopt},
        {"/opt/Halcyra.app/MacOS/Halcyra", std::nullopt},
        {"/.app/Contents/MacOS/Halcyra", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bundleFolderForExecutable(c.exe), c.bundle) << c.exe;
    }
}

TEST(Bundle, ReadsTypedValuesFromTheInfoDictionary) {
    test::TempDir dir;
    const auto app = dir / "Halcyra.app";
    test::writeFile(app / "Contents/Info.plist", kPlist);
    // The folder has to exist, because resourcesPath gives no path for a bundle without one.
    fs::create_directories(app / "Contents/Resources");
    AppBundle bundle(app);

    EXPECT_EQ(bundle.resourcesPath(), app / "Contents/Resources");
    const auto info = bundle.infoDictionary();
    EXPECT_EQ(info.at("CFBundleShortVersionString"), "1.2.3 & more");
    EXPECT_EQ(info.at("HalcyraRelease"), true);
    EXPECT_EQ(info.at("Count"), 7);
    EXPECT_EQ(info.at("List"), nlohmann::json::parse(R"(["a", false])"));
    // A date is not a text, so a reader of a text key cannot mistake it for one.
    EXPECT_FALSE(info.at("Built").is_string());
    // JSON has no date type, so a date becomes an object with the seconds since 1970 under
    // "$date". Midnight UTC on that day is 1772323200, and 9:30:05 adds 34205 seconds.
    EXPECT_DOUBLE_EQ(info.at("Built").at("$date").get<double>(), 1772357405.0);

    // Read anew at each call.
    test::writeFile(app / "Contents/Info.plist",
                    R"(<plist version="1.0"><dict><key>A</key><string>b</string></dict></plist>)");
    // The earlier keys are gone, so the second read replaces the first result instead of merging
    // into it.
    EXPECT_EQ(bundle.infoDictionary(), nlohmann::json({{"A", "b"}}));
}

TEST(Bundle, BadInfoDictionariesReadAsEmpty) {
    test::TempDir dir;
    const auto plist = dir / "Info.plist";
    struct Case {
        const char* name;
        std::optional<std::string> contents;
    } cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"garbage", "\x01\x02 not a property list"},
        {"truncated", std::string(kPlist).substr(0, 200)},
        {"arrayRoot", R"(<plist version="1.0"><array><string>a</string></array></plist>)"},
        {"binaryHeaderOnly", "bplist00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row wrote, so that the row without contents really tests an
        // absent file. Removing a file that is not there is no error.
        fs::remove(plist);
        if (c.contents) test::writeFile(plist, *c.contents);
        EXPECT_EQ(readPropertyListDictionary(plist), nlohmann::json::object());
    }
    // A folder where the file should be.
    fs::remove(plist);
    fs::create_directory(plist);
    EXPECT_EQ(readPropertyListDictionary(plist), nlohmann::json::object());
    // A FIFO nobody writes to: opening it to read must not wait for a writer.
    fs::remove(plist);
    // Without the FIFO in place the next check would only repeat the missing-file case, so a
    // failure ends the test.
    ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0);
    EXPECT_EQ(readPropertyListDictionary(plist), nlohmann::json::object());
    // A well-formed dictionary past the size limit.
    fs::remove(plist);
    const std::string head = R"(<plist version="1.0"><dict><key>A</key><string>)";
    const std::string tail = "</string></dict></plist>";
    // The filler makes the file exactly 16 MiB plus one byte, 16,777,217 in total. The content is
    // otherwise valid, so only the size can cause the empty result.
    test::writeFile(
        plist, head + std::string(16 * 1024 * 1024 + 1 - head.size() - tail.size(), 'x') + tail);
    EXPECT_EQ(readPropertyListDictionary(plist), nlohmann::json::object());
}

// A binary property list of one dictionary of UTF-16 texts (the form in which text
// may hold U+0000), small enough for one-byte offsets and references.
std::string binaryPlist(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    // Objects are numbered by position: the dictionary is 0, then come the keys, then the values.
    // The references written next rely on this order.
    std::vector<std::string> objects;
    // The high four bits mark a dictionary and the low four hold its entry count. That leaves room
    // for at most 14 entries, since 15 announces a separate length.
    std::string dict(1, static_cast<char>(0xD0 | entries.size()));
    // Key references come first and value references after them. With two entries these are 1, 2
    // for the keys and 3, 4 for the values.
    for (std::size_t i = 0; i < 2 * entries.size(); ++i) dict += static_cast<char>(1 + i);
    objects.push_back(dict);
    const auto text = [](const std::u16string& units) {
        // The low four bits count UTF-16 units, not bytes, and are again limited to 14. Each unit
        // follows with its high byte first, so U+00E9 becomes 00 E9.
        std::string object(1, static_cast<char>(0x60 | units.size()));
        for (const char16_t unit : units) {
            object += static_cast<char>(unit >> 8);
            object += static_cast<char>(unit & 0xFF);
        }
        return object;
    };
    for (const auto& entry : entries) objects.push_back(text(entry.first));
    for (const auto& entry : entries) objects.push_back(text(entry.second));

    std::string bytes = "bplist00";
    std::string offsets;
    for (const auto& object : objects) {
        // The offset is taken before the object is appended, so it marks the object's first byte.
        // The dictionary starts at 8, right after the header.
        offsets += static_cast<char>(bytes.size());
        bytes += object;
    }
    const auto tableAt = bytes.size();
    bytes += offsets;
    // Fills the eight bytes from the last to the first, taking the lowest byte each time: 300 ends
    // in 01 2C.
    const auto bigEndian64 = [](std::size_t value) {
        std::string out(8, '\0');
        for (int i = 7; i >= 0; --i, value >>= 8) out[i] = static_cast<char>(value & 0xFF);
        return out;
    };
    // Trailer: six unused bytes, offset and reference sizes, the object count, the
    // top object and where the offset table starts.
    bytes += std::string(6, '\0') + '\1' + '\1' + bigEndian64(objects.size()) + bigEndian64(0) +
             bigEndian64(tableAt);
    // Offsets were narrowed to one byte without a check. A total below 256 proves that none of
    // them wrapped.
    EXPECT_LT(bytes.size(), 256U) << "one-byte offsets";
    return bytes;
}

TEST(Bundle, TextWithUPlus0000MakesTheDictionaryUnusableWithoutStoppingTheProcess) {
    using namespace std::string_literals;
    test::TempDir dir;
    const auto plist = dir / "Info.plist";
    // The s suffix on the literals with \0 keeps their full length. Without it the text would end
    // at the first zero unit and the row would test nothing.
    struct Case {
        const char* name;
        std::vector<std::pair<std::u16string, std::u16string>> entries;
        nlohmann::json read;
    } cases[] = {
        {"readable",
         {{u"Caf\u00e9", u"\u00e9t\u00e9"}, {u"CFBundleName", u"Halcyra"}},
         {{"Caf\u00e9", "\u00e9t\u00e9"}, {"CFBundleName", "Halcyra"}}},
        {"nulInString", {{u"CFBundleName", u"Hal\u00e9\0cyra"s}}, nlohmann::json::object()},
        {"nulInKey",
         {{u"B\u00e9d\0Key"s, u"v"}, {u"CFBundleName", u"Halcyra"}},
         nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(plist, binaryPlist(c.entries));
        // One bad text empties the whole dictionary: the nulInKey row also loses its readable
        // CFBundleName entry.
        EXPECT_EQ(readPropertyListDictionary(plist), c.read);
    }
}

TEST(Bundle, NoBundleHasNoResourcesAndAnEmptyDictionary) {
    AppBundle none(std::nullopt);
    EXPECT_EQ(none.bundlePath(), std::nullopt);
    EXPECT_EQ(none.resourcesPath(), std::nullopt);
    EXPECT_EQ(none.infoDictionary(), nlohmann::json::object());

    test::TempDir dir;
    // Nothing is created at this path, so a bundle path alone is not enough to get a resources
    // path.
    AppBundle withoutResources(dir / "Bare.app");
    EXPECT_EQ(withoutResources.resourcesPath(), std::nullopt);
}

}  // namespace
}  // namespace halcyra

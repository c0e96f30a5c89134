#include "core/platform/Bundle.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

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
    EXPECT_DOUBLE_EQ(info.at("Built").at("$date").get<double>(), 1772357405.0);

    // Read anew at each call.
    test::writeFile(app / "Contents/Info.plist",
                    R"(<plist version="1.0"><dict><key>A</key><string>b</string></dict></plist>)");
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
        fs::remove(plist);
        if (c.contents) test::writeFile(plist, *c.contents);
        EXPECT_EQ(readPropertyListDictionary(plist), nlohmann::json::object());
    }
    // A folder where the file should be.
    fs::remove(plist);
    fs::create_directory(plist);
    EXPECT_EQ(readPropertyListDictionary(plist), nlohmann::json::object());
}

TEST(Bundle, NoBundleHasNoResourcesAndAnEmptyDictionary) {
    AppBundle none(std::nullopt);
    EXPECT_EQ(none.bundlePath(), std::nullopt);
    EXPECT_EQ(none.resourcesPath(), std::nullopt);
    EXPECT_EQ(none.infoDictionary(), nlohmann::json::object());

    test::TempDir dir;
    AppBundle withoutResources(dir / "Bare.app");
    EXPECT_EQ(withoutResources.resourcesPath(), std::nullopt);
}

}  // namespace
}  // namespace halcyra

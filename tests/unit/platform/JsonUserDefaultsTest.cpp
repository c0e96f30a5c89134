/*
 * Checks a key-value store kept in one flat JSON file, working on real files in a fresh temporary
 * folder for each of the store's tests. A typical test prepares or damages the file, acts through
 * a JsonUserDefaults instance, then looks at three things: what value() answers, what the file
 * holds, and which names are left in the folder. A second instance on the same path plays the part
 * of another program or a restart, so values have to travel through the file. The last test leaves
 * the store aside and checks how the default path is derived from the environment.
 */
#include "core/platform/JsonUserDefaults.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu/RecentProjects.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Exceptions are off, so text that is not JSON yields nlohmann's discarded value. That value is
// not an object and equals no expected object, so a damaged file shows up as a failed comparison
// instead of a throw.
json parseFile(const fs::path& file) {
    return json::parse(readFile(file), nullptr, /*allow_exceptions=*/false);
}

// Folder iteration has no specified order, so the names go into a set and tests can compare the
// whole listing. An exact listing is also how leftover temporary files are caught. Subfolders
// appear by name but are not entered.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Copies kept aside next to "defaults.json".
std::vector<fs::path> keptAsideCopies(const fs::path& folder) {
    // regex_match needs the whole name to fit: eight digits, T, six digits, Z, then perhaps a
    // hyphen and a number. So defaults.json itself and defaults.json.lock do not count as copies.
    // The base name is fixed here, so a test with another file name cannot use this helper.
    const std::regex pattern(R"(defaults\.json\.corrupt-\d{8}T\d{6}Z(-\d+)?)");
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (std::regex_match(entry.path().filename().string(), pattern)) {
            copies.push_back(entry.path());
        }
    }
    return copies;
}

unsigned permissionBits(const fs::path& path) {
    struct stat info {};
    // A failed stat is recorded but does not stop the test; the zeroed struct then makes the
    // function return 0, which matches none of the expected modes. The mask drops the file type
    // bits: a regular file with mode 0100600 gives 0600.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777U;
}

TEST(JsonUserDefaults, TypedValuesUnderVerbatimKeysSurviveASecondInstance) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    const std::vector<std::pair<std::string, json>> cases = {
        {"menu.pageZoom", 1.25},
        {"HalcyraDeveloperOverrides", {{"serverPort", 4000}, {"verbose", true}}},
        {"flag.on", true},
        {"flag.off", false},
        {"count", 42},
        {"negative", -7},
        {"zero.float", 0.0},
        {"huge", 1e300},
        {"text", "line\n\"quoted\" \\ / \u00fcn\u00efcode"},
        {"empty.text", ""},
        {"list", json::array({1, "two", false, nullptr, json::array()})},
        {"empty.object", json::object()},
        {"key with spaces/and.slashes", "ok"},
    };
    {
        // The writer has its own scope and is gone before the reader is built, so the reader has
        // to get its values from the file.
        JsonUserDefaults writer(file);
        // Reverse order, so that sorted output is not just the order of writing.
        for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
            ASSERT_TRUE(writer.set(it->first, it->second)) << it->first;
        }
    }

    JsonUserDefaults reader(file);
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        const auto read = reader.value(key);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, expected);
        // nlohmann compares numbers by value across kinds, so 0 would equal 0.0 in the check
        // above. type_name() says "number" for integers and floats alike, so is_number_float() is
        // what shows that zero.float came back as 0.0 and not as 0.
        EXPECT_STREQ(read->type_name(), expected.type_name());
        EXPECT_EQ(read->is_number_float(), expected.is_number_float());
    }

    // One flat object: dotted keys are not turned into nested objects.
    const json onDisk = parseFile(file);
    ASSERT_TRUE(onDisk.is_object());
    EXPECT_EQ(onDisk.size(), cases.size());
    const std::string text = readFile(file);
    std::size_t previous = 0;
    for (const auto& [key, ignored] : onDisk.items()) {
        // items() walks the keys in sorted order, since json keeps its objects in a std::map. Each
        // key is searched in its quoted form with the colon attached, so that the same word inside
        // a value is not taken for it, and the offsets found must not go backwards. A blank
        // between key and colon in the file would break this search.
        const auto at = text.find(json(key).dump() + ":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GE(at, previous) << key << " is out of sorted order";
        previous = at;
    }
}

TEST(JsonUserDefaults, CreatesMissingFoldersAndTheFilePrivately) {
    TempDir dir;
    const auto file = dir / "config" / "halcyra" / "defaults.json";
    JsonUserDefaults defaults(file);

    ASSERT_TRUE(defaults.set("k", 1));

    // Both folder levels were missing, and each must be open to its owner alone, not just the
    // innermost one.
    EXPECT_EQ(permissionBits(dir / "config"), 0700U);
    EXPECT_EQ(permissionBits(dir / "config" / "halcyra"), 0700U);
    EXPECT_EQ(permissionBits(file), 0600U);
}

TEST(JsonUserDefaults, RegisteredValuesAreFallbacksThatAreNeverWritten) {
    TempDir dir;
    const auto file = dir / "config" / "defaults.json";
    JsonUserDefaults defaults(file);
    defaults.registerDefaults({{"menu.pageZoom", 1.0}, {"theme", "light"}});
    // A later registration merges into the earlier one: theme changes from light to dark, while
    // menu.pageZoom keeps 1.0.
    defaults.registerDefaults({{"theme", "dark"}});
    // An array, a string and a null are no set of key-value pairs. The reads below still give 1.0
    // and dark, so these calls must neither add to nor clear what was registered.
    for (const json& notAnObject : {json::array({"theme", "ignored"}), json("theme"), json()}) {
        defaults.registerDefaults(notAnObject);
    }

    // value_or(nullptr) turns a missing value into JSON null, so an absent key fails as an
    // ordinary mismatch instead of an access to an empty optional. The same idiom is used in the
    // tests below.
    EXPECT_EQ(defaults.value("menu.pageZoom").value_or(nullptr), json(1.0));
    EXPECT_EQ(defaults.value("theme").value_or(nullptr), json("dark"));
    EXPECT_FALSE(defaults.value("missing").has_value());
    // Reading, and removing what is not stored, leave no trace on disk.
    EXPECT_TRUE(defaults.remove("theme"));
    // Even the parent folder must be absent: it may be created by the first real write, not by the
    // constructor, a read or a removal that had nothing to remove.
    EXPECT_FALSE(fs::exists(dir / "config"));

    // A stored value hides the registered one (1.5 over 1.0), and removing it uncovers the
    // fallback again.
    ASSERT_TRUE(defaults.set("menu.pageZoom", 1.5));
    EXPECT_EQ(defaults.value("menu.pageZoom").value_or(nullptr), json(1.5));
    ASSERT_TRUE(defaults.remove("menu.pageZoom"));
    EXPECT_EQ(defaults.value("menu.pageZoom").value_or(nullptr), json(1.0));

    EXPECT_EQ(parseFile(file), json::object());
    // Registered values belong to the instance that registered them, so a new instance on the same
    // file knows no theme.
    EXPECT_FALSE(JsonUserDefaults(file).value("theme").has_value());
}

TEST(JsonUserDefaults, BoolValueReadsStoredValues) {
    struct Case {
        json stored;
        bool expected;
    };
    // Numbers are true unless zero, including negative ones. Strings are true only for certain
    // words in any of the letter cases listed; " yes" shows that blanks are not trimmed, and "2"
    // that a string is not judged like a number. Arrays, objects and null are false whatever they
    // contain.
    const std::vector<Case> cases = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-2.5, true},
        {0.0, false},
        {"YES", true},
        {"yes", true},
        {"True", true},
        {"1", true},
        {"NO", false},
        {"0", false},
        {"", false},
        {" yes", false},
        {"2", false},
        {json::array({true}), false},
        {json::object({{"on", true}}), false},
        {nullptr, false},
    };
    TempDir dir;
    const auto file = dir / "defaults.json";
    {
        JsonUserDefaults writer(file);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_TRUE(writer.set("case" + std::to_string(i), cases[i].stored));
        }
    }
    JsonUserDefaults reader(file);
    // case1 is the second row, stored as false. Registering true for it proves that a stored false
    // still beats the fallback. The keys are built from row positions, so a row inserted above it
    // would move this check to another value. onlyRegistered shows that fallbacks go through the
    // same conversion as stored values.
    reader.registerDefaults({{"case1", true}, {"onlyRegistered", "yes"}});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(reader.boolValue("case" + std::to_string(i)), cases[i].expected)
            << cases[i].stored.dump();
    }
    EXPECT_TRUE(reader.boolValue("onlyRegistered"));
    EXPECT_FALSE(reader.boolValue("missing"));
}

TEST(JsonUserDefaults, UnusableFileReadsAsEmptyAndIsKeptByteForByteOnFirstWrite) {
    // The rows cover plain text, a truncated object, a trailing comma, text after the object,
    // valid JSON whose top level is not an object, and bytes that are not valid UTF-8. Several
    // contain a readable menu.pageZoom, so a reader that salvaged parts of the file would be
    // noticed.
    const std::vector<std::string> contents = {
        "not json at all",
        "{\"menu.pageZoom\": 1.25,",
        "{\"menu.pageZoom\": 1.25,}",
        "{\"menu.pageZoom\": 1.25} trailing",
        "[1, 2, 3]\n",
        "\"menu.pageZoom\"",
        "42",
        "{\"menu.pageZoom\": \"\xff\xfe\"}",
    };
    for (const auto& corrupt : contents) {
        SCOPED_TRACE(corrupt);
        TempDir dir;
        const auto file = dir / "defaults.json";
        writeFile(file, corrupt);
        JsonUserDefaults defaults(file);

        EXPECT_FALSE(defaults.value("menu.pageZoom").has_value());
        EXPECT_EQ(readFile(file), corrupt) << "reading must not touch the file";

        ASSERT_TRUE(defaults.set("new", "value"));

        const auto copies = keptAsideCopies(dir.path());
        ASSERT_EQ(copies.size(), 1U);
        EXPECT_EQ(readFile(copies.front()), corrupt);
        EXPECT_EQ(parseFile(file), json({{"new", "value"}}));
        // The exact listing allows the new file, the lock file and one copy, so a forgotten
        // temporary file fails the test.
        EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"defaults.json", "defaults.json.lock",
                                                              copies.front().filename().string()}));
    }
}

TEST(JsonUserDefaults, DeeplyNestedFileReadsAsEmptyWithoutCrashingAndIsKeptAside) {
    // A million levels (2 MB) overflowed the stack wherever a value was copied: in the
    // lookup of the nested key, and in the first write of any other key.
    constexpr std::size_t levels = 1'000'000;
    std::string deep = std::string(levels, '[') + std::string(levels, ']');
    // The harmless menu.pageZoom comes before the deep value. It must read as missing too, which
    // shows that the file is refused as a whole and not just the nested key.
    const std::string contents = "{\"menu.pageZoom\": 1.25, \"" +
                                 std::string(RecentProjects::defaultsKey) + "\": " + deep + "}";
    deep = {};
    TempDir dir;
    const auto file = dir / "defaults.json";
    writeFile(file, contents);
    JsonUserDefaults defaults(file);

    EXPECT_TRUE(RecentProjects::load(defaults).entries().empty());
    EXPECT_FALSE(defaults.value(RecentProjects::defaultsKey).has_value());
    EXPECT_FALSE(defaults.value("menu.pageZoom").has_value());
    ASSERT_TRUE(defaults.set("new", "value"));

    const auto copies = keptAsideCopies(dir.path());
    ASSERT_EQ(copies.size(), 1U);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 2 MB each, as
    // EXPECT_EQ would. The oversized case in the next test does the same.
    EXPECT_TRUE(readFile(copies.front()) == contents) << "the kept copy differs";
    EXPECT_EQ(parseFile(file), json({{"new", "value"}}));
}

TEST(JsonUserDefaults, NonRegularOrOversizedFileReadsAsEmptyWithoutWaitingAndIsKeptAside) {
    struct Case {
        const char* name;
        // Both callbacks return void because ASSERT macros need that. A failed ASSERT in one of
        // them leaves only the callback, and the test goes on.
        std::function<void(const fs::path&)> make;
        std::function<void(const fs::path&)> checkKept;
    };
    // A well-formed object one byte too large: its contents must not matter.
    std::string oversized = R"({"menu.pageZoom": 1.25, "padding": ")";
    // The padding fills what is left after the opening text and the two closing characters. The
    // opening text has 36 characters, so maxFileBytes - 37 letters are added, and 36 +
    // (maxFileBytes - 37) + 2 gives maxFileBytes + 1.
    oversized += std::string(JsonUserDefaults::maxFileBytes + 1 - oversized.size() - 2, 'x');
    oversized += "\"}";
    ASSERT_EQ(oversized.size(), JsonUserDefaults::maxFileBytes + 1);
    const Case cases[] = {
        // Nobody ever opens it for writing: a blocking open() would wait forever.
        {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         [](const fs::path& kept) { EXPECT_TRUE(fs::is_fifo(kept)); }},
        {"folder",
         [](const fs::path& file) {
             // The file inside proves that the folder was kept with its contents and not replaced
             // by an empty one.
             fs::create_directory(file);
             writeFile(file / "inside", "kept");
         },
         [](const fs::path& kept) { EXPECT_EQ(readFile(kept / "inside"), "kept"); }},
        {"oversized", [&](const fs::path& file) { writeFile(file, oversized); },
         [&](const fs::path& kept) {
             EXPECT_TRUE(readFile(kept) == oversized) << "the kept copy differs";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "defaults.json";
        c.make(file);
        JsonUserDefaults defaults(file);

        EXPECT_FALSE(defaults.value("menu.pageZoom").has_value());
        // The write has to succeed although something other than a usable file holds the name:
        // that thing is moved aside first, which frees the name for a regular file.
        ASSERT_TRUE(defaults.set("new", "value"));

        const auto copies = keptAsideCopies(dir.path());
        ASSERT_EQ(copies.size(), 1U);
        c.checkKept(copies.front());
        EXPECT_EQ(parseFile(file), json({{"new", "value"}}));
    }
}

TEST(JsonUserDefaults, EveryUnusableVersionIsKeptUnderItsOwnName) {
    TempDir dir;
    const auto file = dir / "defaults.json";
    // Different lengths, so that the in-place rewrite is noticed by size even when
    // the clock has not ticked between the writes.
    const std::vector<std::string> versions = {"{broken", "{broken again, and longer"};
    // One instance lives through both rounds, so it must notice each time that the file it knows
    // was replaced from outside.
    JsonUserDefaults defaults(file);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        writeFile(file, versions[i]);
        ASSERT_TRUE(defaults.set("attempt", static_cast<int>(i)));
    }

    // The copies come in no fixed order, and a multiset also counts duplicates, so keeping one
    // version twice or losing one fails. Both may be kept within the same second, where the
    // timestamp alone would give them the same name.
    std::multiset<std::string> kept;
    for (const auto& copy : keptAsideCopies(dir.path())) {
        kept.insert(readFile(copy));
    }
    EXPECT_EQ(kept, std::multiset<std::string>(versions.begin(), versions.end()));
    // Only the last attempt remains: the 0 from the first round was overwritten by the second
    // broken text and must not come back from memory.
    EXPECT_EQ(parseFile(file), json({{"attempt", 1}}));
}

TEST(JsonUserDefaults, RefusesToReplaceAnUnusableFileItCannotKeep) {
    TempDir dir;
    // So long that the kept-aside name exceeds the file system's name limit, while
    // the lock and temporary names still fit: keeping fails even for root.
    const std::string name = std::string(235, 'd') + ".json";
    const auto file = dir / name;
    writeFile(file, "{\"hand\": \"edit\",}");
    JsonUserDefaults defaults(file);

    EXPECT_FALSE(defaults.set("k", 7));

    // The failed write still counts for this instance, which answers 7 from memory, while the new
    // instance below finds nothing because the file was left alone.
    EXPECT_EQ(defaults.value("k").value_or(nullptr), json(7));
    EXPECT_EQ(readFile(file), "{\"hand\": \"edit\",}");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{name, name + ".lock"}));
    EXPECT_FALSE(JsonUserDefaults(file).value("k").has_value());
}

TEST(JsonUserDefaults, ChangesMadeElsewhereBetweenTwoWritesAreKept) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> changeElsewhere;
        // The whole content expected after the outside change and before the instance writes
        // again.
        json afterChange;
    };
    // Hand edits rewrite the file in place with a length different from what the
    // instance wrote, so they are noticed even within one clock tick.
    const std::vector<Case> cases = {
        {"another instance adds a key",
         [](const fs::path& file) { ASSERT_TRUE(JsonUserDefaults(file).set("other", 2)); },
         {{"first", 1}, {"other", 2}}},
        {"another instance removes a key",
         [](const fs::path& file) { ASSERT_TRUE(JsonUserDefaults(file).remove("first")); },
         json::object()},
        {"a hand edit adds a key",
         [](const fs::path& file) { writeFile(file, R"({"first": 1, "other": 2})"); },
         {{"first", 1}, {"other", 2}}},
        {"a hand edit removes a key and changes one",
         [](const fs::path& file) { writeFile(file, R"({"other": "hand"})"); },
         {{"other", "hand"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir / "defaults.json";
        JsonUserDefaults defaults(file);
        ASSERT_TRUE(defaults.set("first", 1));

        c.changeElsewhere(file);

        for (const std::string key : {"first", "other"}) {
            // The contains() check is required: operator[] on a const json must not be given a
            // missing key. A missing key becomes null here, which is also what value_or(nullptr)
            // yields.
            const json expected = c.afterChange.contains(key) ? c.afterChange[key] : json();
            EXPECT_EQ(defaults.value(key).value_or(nullptr), expected) << key;
        }
        ASSERT_TRUE(defaults.set("second", 3));
        // The second write must add its key to what is on disk now, not write back what the
        // instance remembers. After another instance removed first, the file has to hold
        // {"second": 3} alone.
        json expectedFile = c.afterChange;
        expectedFile["second"] = 3;
        EXPECT_EQ(parseFile(file), expectedFile);
    }
}

TEST(JsonUserDefaults, AFolderThatCannotBeCreatedFailsTheWriteButKeepsTheValueInMemory) {
    TempDir dir;
    // Permission bits do not stop root, but a regular file in the path stops anyone.
    writeFile(dir / "blocker", "a file, not a folder");
    const auto file = dir / "blocker" / "halcyra" / "defaults.json";
    JsonUserDefaults defaults(file);
    defaults.registerDefaults({{"menu.pageZoom", 1.0}});

    EXPECT_FALSE(defaults.set("menu.pageZoom", 2.0));
    EXPECT_EQ(defaults.value("menu.pageZoom").value_or(nullptr), json(2.0));
    // A second failing write must still replace the value in memory, so 3.0 is read and not the
    // 2.0 from the first failure.
    EXPECT_FALSE(defaults.set("menu.pageZoom", 3.0));
    EXPECT_EQ(defaults.value("menu.pageZoom").value_or(nullptr), json(3.0));

    // Nothing was ever stored, so the removal holds and the fallback shows again.
    EXPECT_TRUE(defaults.remove("menu.pageZoom"));
    EXPECT_EQ(defaults.value("menu.pageZoom").value_or(nullptr), json(1.0));
    EXPECT_EQ(readFile(dir / "blocker"), "a file, not a folder");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"blocker"});
}

TEST(JsonUserDefaults, ConcurrentWritersLoseNoKeyAndLeaveNoTemporaryFiles) {
    constexpr int kThreads = 6;
    constexpr int kKeysPerThread = 20;
    // With one instance, six threads share the same object, which tests its own locking. With two,
    // the threads are split three and three by t % 2, so the objects must also avoid overwriting
    // each other's changes in the file.
    for (const int instanceCount : {1, 2}) {
        SCOPED_TRACE("instances: " + std::to_string(instanceCount));
        TempDir dir;
        const auto file = dir / "defaults.json";
        std::vector<std::unique_ptr<JsonUserDefaults>> instances;
        instances.reserve(instanceCount);
        for (int i = 0; i < instanceCount; ++i) {
            instances.push_back(std::make_unique<JsonUserDefaults>(file));
        }
        // The threads only count failures, and the check is made once after all of them are
        // joined.
        std::atomic<int> failedWrites{0};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while threads run. The references
            // stay valid because the threads are joined before the locals go out of scope.
            threads.emplace_back([&, t] {
                JsonUserDefaults& defaults = *instances[t % instanceCount];
                for (int k = 0; k < kKeysPerThread; ++k) {
                    // Each thread writes its own keys, and t * 100 + k gives every key its own
                    // value since k stays below 100: thread 3 stores 307 under t3.k7. A mixed-up
                    // write therefore shows in the final comparison.
                    if (!defaults.set("t" + std::to_string(t) + ".k" + std::to_string(k),
                                      t * 100 + k)) {
                        ++failedWrites;
                    }
                }
                // Odd keys go again, so removals race with other threads' writes too.
                for (int k = 1; k < kKeysPerThread; k += 2) {
                    if (!defaults.remove("t" + std::to_string(t) + ".k" + std::to_string(k))) {
                        ++failedWrites;
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }

        EXPECT_EQ(failedWrites.load(), 0);
        json expected = json::object();
        for (int t = 0; t < kThreads; ++t) {
            // Only even k survive the removals, so 6 threads leave 10 keys each, 60 in all.
            for (int k = 0; k < kKeysPerThread; k += 2) {
                expected["t" + std::to_string(t) + ".k" + std::to_string(k)] = t * 100 + k;
            }
        }
        EXPECT_EQ(parseFile(file), expected);
        EXPECT_EQ(namesIn(dir.path()),
                  (std::set<std::string>{"defaults.json", "defaults.json.lock"}));
    }
}

// Sets or unsets one environment variable for the life of the object.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const char* value) : name_(std::move(name)) {
        // The old value is copied into a string before apply() runs, because the pointer from
        // getenv may become invalid once the variable changes.
        if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
            saved_ = old;
        }
        apply(value);
    }
    // An unset variable is unset again, not left as an empty string.
    ~ScopedEnvironmentVariable() { apply(saved_ ? saved_->c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly after someone else has changed it.
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    void apply(const char* value) const {
        // Null means unset and "" means set but empty; the path test below needs both. The
        // environment belongs to the whole process, so no other thread may use it meanwhile.
        if (value != nullptr) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

    std::string name_;
    // Empty when the variable was not set at all, which differs from holding an empty string.
    std::optional<std::string> saved_;
};

TEST(JsonUserDefaults, DefaultPathUsesAnAbsoluteXdgConfigHomeElseTheHomeFolder) {
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // getpwuid may return static storage that a later call overwrites, so the folder is copied
    // before the code under test can look it up again.
    const fs::path passwdHome = entry->pw_dir;

    struct Case {
        const char* xdgConfigHome;
        const char* home;
        fs::path expected;
    };
    // The rows go down a chain of fallbacks. An absolute XDG_CONFIG_HOME wins; a relative, empty
    // or unset one gives way to HOME, and an unset or empty HOME to the folder in the password
    // database.
    const std::vector<Case> cases = {
        {"/srv/xdg-config", "/home/tester", "/srv/xdg-config/halcyra/defaults.json"},
        {"relative/config", "/home/tester", "/home/tester/.config/halcyra/defaults.json"},
        {"./config", "/home/tester", "/home/tester/.config/halcyra/defaults.json"},
        {"", "/home/tester", "/home/tester/.config/halcyra/defaults.json"},
        {nullptr, "/home/tester", "/home/tester/.config/halcyra/defaults.json"},
        {nullptr, nullptr, passwdHome / ".config" / "halcyra" / "defaults.json"},
        {nullptr, "", passwdHome / ".config" / "halcyra" / "defaults.json"},
    };
    for (const auto& c : cases) {
        // Null must be replaced before it is joined to a std::string, which would otherwise read
        // through a null pointer.
        SCOPED_TRACE(std::string("XDG_CONFIG_HOME=") +
                     (c.xdgConfigHome ? c.xdgConfigHome : "(unset)") +
                     " HOME=" + (c.home ? c.home : "(unset)"));
        // Both objects end with the loop body, so each row starts from the environment the test
        // was launched with.
        ScopedEnvironmentVariable xdg("XDG_CONFIG_HOME", c.xdgConfigHome);
        ScopedEnvironmentVariable home("HOME", c.home);
        EXPECT_EQ(defaultUserDefaultsPath(), c.expected);
    }
}

}  // namespace
}  // namespace halcyra

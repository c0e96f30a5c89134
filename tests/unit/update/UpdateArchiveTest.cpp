/*
 * Runs UpdateArchive::unpack on zip files on disk and checks the resulting tree, its permission
 * bits and the failure sentences. One test packs a folder with FolderZip; the others write their
 * input by hand, mostly entry by entry through libzip, which allows names and modes a folder could
 * not supply. Archive and destination share one temporary folder per test, so the refusal cases
 * can list that folder and find stray output. A ZipWriter has to be closed before unpack is
 * called, because libzip writes the archive only then.
 */
#include "core/update/UpdateArchive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/FolderZip.h"
#include "support/CaseNames.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::caseName;
using test::PrintTo;
using ::testing::StartsWith;

// Writes a zip entry by entry with exactly the names and Unix attributes a case
// needs, including names no well-behaved zipper would write.
class ZipWriter {
public:
    // ZIP_TRUNCATE drops whatever archive is already at the path, so a case starts without
    // entries.
    explicit ZipWriter(const fs::path& path) {
        int error = 0;
        archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        if (archive_ == nullptr) throw std::runtime_error("the test cannot write " + path.string());
    }
    // After a successful close() the handle is null and nothing is left to do. If a test throws
    // earlier, or close() fails, zip_discard frees the handle and drops the pending entries
    // unwritten.
    ~ZipWriter() {
        if (archive_ != nullptr) zip_discard(archive_);
    }
    // The handle has one owner; a copy would discard the same archive twice.
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // A failed zip_dir_add returns a negative index, which setMode turns into an exception, so it
    // is not checked here.
    void folder(const std::string& name) {
        const zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
        setMode(index, S_IFDIR | 0755);
    }
    // `mode` 0: no Unix attributes at all, as zippers of other systems write.
    void file(const std::string& name, const std::string& contents, mode_t mode = S_IFREG | 0644) {
        setMode(add(name, contents), mode);
    }
    // A zip stores a symbolic link as an entry whose contents are the target path and whose Unix
    // mode has the link type, so the target goes in like the text of a file.
    void link(const std::string& name, const std::string& target) {
        setMode(add(name, target), S_IFLNK | 0777);
    }
    // The handle is cleared only after success: a failed zip_close leaves the archive open, and
    // the destructor still has to discard it.
    void close() {
        if (zip_close(archive_) != 0) throw std::runtime_error("the test zip was not written");
        archive_ = nullptr;
    }

private:
    zip_int64_t add(const std::string& name, const std::string& contents) {
        // A deque does not move its elements when it grows at the end. In a vector, growth could
        // move short strings and leave the sources of earlier entries pointing at freed memory.
        const std::string& kept = contents_.emplace_back(contents);
        // The final 0 tells libzip not to free the buffer, which belongs to the deque.
        zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
        const zip_int64_t index =
            zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // zip_file_add takes over the source only when it succeeds, so after a failure it is freed
        // here.
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error("the test cannot add " + name);
        }
        return index;
    }
    void setMode(zip_int64_t index, mode_t mode) {
        if (index < 0) throw std::runtime_error("the test zip refused an entry");
        // libzip gives new entries Unix attributes of its own; another system's are
        // replaced outright.
        const zip_uint8_t system = mode == 0 ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX;
        // Unix modes sit in the upper 16 bits of the external attributes: S_IFREG | 0755 is 0x81ED
        // and is stored as 0x81ED0000. The cast comes before the shift so that the top bit does
        // not overflow a signed int.
        zip_file_set_external_attributes(archive_, static_cast<zip_uint64_t>(index), 0, system,
                                         static_cast<zip_uint32_t>(mode) << 16);
    }

    zip_t* archive_ = nullptr;
    // libzip reads the buffers when the archive is closed.
    std::deque<std::string> contents_;
};

// Uses lstat, so a link reports its own bits and not its target's. The mask drops the file type
// but keeps set-id and sticky bits, so a leftover one shows up as 04755 against an expected 0755.
// A path that cannot be read gives 0, which no test here expects.
mode_t permissionsOf(const fs::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return 0;
    return facts.st_mode & 07777;
}

// Members are initialised in declaration order, so dir_ has to stay first: both paths are built
// from it. They are only names at the start; nothing exists at either until a test or unpack
// creates it.
class UpdateArchiveTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    fs::path archive_ = dir_ / "update.zip";
    fs::path destination_ = dir_ / "staging-Halcyra.app";
};

TEST_F(UpdateArchiveTest, UnpacksAZippedBundleWithItsExecutableFoldersAndLinks) {
    const fs::path source = dir_ / "built" / "Halcyra-1.4.0.app";
    fs::create_directories(source / "Contents/MacOS");
    fs::create_directories(source / "Contents/Resources/web");
    // No file path implies this folder, so it survives only if the archive lists it and unpack
    // creates it from that entry.
    fs::create_directories(source / "Contents/Resources/empty");
    test::writeFile(source / "Contents/MacOS/Halcyra", "#!/bin/sh\necho new\n");
    fs::permissions(source / "Contents/MacOS/Halcyra", fs::perms(0755));
    test::writeFile(source / "Contents/Resources/web/index.html", "<p>new</p>");
    // The target is relative to the link's own folder, so in the unpacked tree it leads to the new
    // web folder and not back to the source.
    fs::create_directory_symlink("web", source / "Contents/Resources/current");
    FolderZip::write(source, archive_, FolderZip::Permissions::kept);

    UpdateArchive::unpack(archive_, destination_);

    EXPECT_EQ(test::readFile(destination_ / "Contents/MacOS/Halcyra"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(permissionsOf(destination_ / "Contents/MacOS/Halcyra"), 0755u);
    EXPECT_EQ(test::readFile(destination_ / "Contents/Resources/current/index.html"), "<p>new</p>");
    // Reading index.html through the link would also work if the folder had been copied in its
    // place; this check tells the two apart.
    EXPECT_EQ(fs::read_symlink(destination_ / "Contents/Resources/current"), "web");
    EXPECT_TRUE(fs::is_directory(destination_ / "Contents/Resources/empty"));
    // The archive's own top folder name is not carried over.
    EXPECT_FALSE(fs::exists(destination_ / "Halcyra-1.4.0.app"));
}

// Neither entry is a folder, so Contents, MacOS and Resources have to come from the file names
// alone. The first file loses its set-user-id bit, 04755 to 0755. The second has no Unix
// attributes and still has to come out readable, as 0644.
TEST_F(UpdateArchiveTest, CreatesFoldersTheArchiveDoesNotListAndTakesNoSetIdBits) {
    ZipWriter zip(archive_);
    zip.file("Halcyra.app/Contents/MacOS/Halcyra", "run", S_IFREG | 04755);
    zip.file("Halcyra.app/Contents/Resources/notes.txt", "plain", 0);
    zip.close();

    UpdateArchive::unpack(archive_, destination_);

    EXPECT_EQ(permissionsOf(destination_ / "Contents/MacOS/Halcyra"), 0755u);
    EXPECT_EQ(permissionsOf(destination_ / "Contents/Resources/notes.txt"), 0644u);
    EXPECT_EQ(test::readFile(destination_ / "Contents/Resources/notes.txt"), "plain");
}

// `entries` only adds to the open zip and must not close it, since the test does that afterwards.
struct RefusalCase {
    const char* name;
    std::function<void(ZipWriter&)> entries;
    std::string sentence;
};

class ArchiveRefusal : public UpdateArchiveTest,
                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ArchiveRefusal, WritesNothingAnywhere) {
    const auto& c = GetParam();
    ZipWriter zip(archive_);
    c.entries(zip);
    zip.close();

    // Caught by hand because the message matters as well as the type. FAIL ends the test if unpack
    // returns, and an exception of another type escapes and is reported by GoogleTest.
    try {
        UpdateArchive::unpack(archive_, destination_);
        FAIL() << "the archive was unpacked";
    } catch (const UpdateArchive::Failure& failure) {
        EXPECT_EQ(failure.what(), c.sentence);
    }
    // Lists the whole temporary folder, not just the destination, so a half-filled staging folder
    // is noticed as well as a file written beside it.
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        left.push_back(entry.path());
    }
    EXPECT_EQ(left, std::vector<fs::path>{archive_});
}

constexpr char kNotOne[] =
    "The update's archive does not hold exactly one application folder; it was not installed.";
constexpr char kNoExecutable[] =
    "The update's archive has no Contents/MacOS/Halcyra; it was not installed.";

// The sentence quotes the entry name as the archive holds it, so a case passes the same text here
// and to the writer.
std::string unsafe(const std::string& name) {
    return "The update's archive holds an unsafe entry (" + name + "); it was not installed.";
}

// Each unsafe-entry case starts with this one, so that the archive has its single application and
// its executable and only the entry added next can be the ground for refusal.
void executable(ZipWriter& zip) {
    zip.file("Halcyra.app/Contents/MacOS/Halcyra", "run", S_IFREG | 0755);
}

// The cases fall into three groups, one for each sentence: a wrong top level, no regular file as
// the executable, and an entry whose name or parent is not acceptable.
INSTANTIATE_TEST_SUITE_P(
    UpdateArchive, ArchiveRefusal,
    ::testing::Values(
        RefusalCase{"TwoApplications",
                    [](ZipWriter& zip) {
                        executable(zip);
                        // Both applications are complete, so only their number can cause the
                        // refusal.
                        zip.file("Other.app/Contents/MacOS/Halcyra", "run", S_IFREG | 0755);
                    },
                    kNotOne},
        RefusalCase{"TopFolderIsNoApp",
                    [](ZipWriter& zip) {
                        zip.file("Halcyra/Contents/MacOS/Halcyra", "run", S_IFREG | 0755);
                    },
                    kNotOne},
        RefusalCase{
            "TopFolderIsOnlyTheExtension",
            [](ZipWriter& zip) { zip.file(".app/Contents/MacOS/Halcyra", "run", S_IFREG | 0755); },
            kNotOne},
        RefusalCase{"FileBesideTheApplication",
                    [](ZipWriter& zip) {
                        executable(zip);
                        zip.file("README.txt", "read me");
                    },
                    kNotOne},
        RefusalCase{"NoExecutable",
                    [](ZipWriter& zip) { zip.file("Halcyra.app/Contents/Info.plist", "<plist/>"); },
                    kNoExecutable},
        RefusalCase{
            "ExecutableIsALink",
            [](ZipWriter& zip) { zip.link("Halcyra.app/Contents/MacOS/Halcyra", "/bin/sh"); },
            kNoExecutable},
        RefusalCase{"ExecutableIsAFolder",
                    [](ZipWriter& zip) { zip.folder("Halcyra.app/Contents/MacOS/Halcyra/"); },
                    kNoExecutable},
        RefusalCase{"ParentPart",
                    [](ZipWriter& zip) {
                        executable(zip);
                        // Without its top folder this name is ../escaped, which would land beside
                        // the destination.
                        zip.file("Halcyra.app/../escaped", "out");
                    },
                    unsafe("Halcyra.app/../escaped")},
        RefusalCase{"AbsoluteName",
                    [](ZipWriter& zip) {
                        executable(zip);
                        zip.file("/Halcyra.app/escaped", "out");
                    },
                    unsafe("/Halcyra.app/escaped")},
        RefusalCase{"DotPart",
                    [](ZipWriter& zip) {
                        executable(zip);
                        // Resolved, this would stay inside the application as Contents/x. Names
                        // are refused for their form, not only for where they lead.
                        zip.file("Halcyra.app/./Contents/x", "out");
                    },
                    unsafe("Halcyra.app/./Contents/x")},
        RefusalCase{"EmptyPart",
                    [](ZipWriter& zip) {
                        executable(zip);
                        zip.file("Halcyra.app//x", "out");
                    },
                    unsafe("Halcyra.app//x")},
        RefusalCase{"Backslash",
                    [](ZipWriter& zip) {
                        executable(zip);
                        // Without a slash this is one top-level name beside the application, yet
                        // the unsafe sentence is expected and not the one about a single folder.
                        zip.file("Halcyra.app\\..\\escaped", "out");
                    },
                    unsafe("Halcyra.app\\..\\escaped")},
        RefusalCase{"WritesThroughALink",
                    [](ZipWriter& zip) {
                        executable(zip);
                        zip.link("Halcyra.app/Contents/Resources", "../../..");
                        // The name has no odd part of its own. It is refused because the entry
                        // before made its parent a link, and the sentence names this file, not the
                        // link.
                        zip.file("Halcyra.app/Contents/Resources/escaped", "out");
                    },
                    unsafe("Halcyra.app/Contents/Resources/escaped")}),
    caseName<RefusalCase>);

// What each entry mode becomes: the owner's bits (always with read and write), and
// read and execute for the others where the entry gave them; never their write, nor
// set-id or sticky bits.
TEST_F(UpdateArchiveTest, FilesAllowOthersAtMostToReadAndRunThem) {
    struct Case {
        mode_t entry;
        mode_t unpacked;
    };
    // Each row follows (entry & 0755) | 0600. For 0575 the owner's 5 becomes 7 and the group's 7
    // becomes 5, giving 0755; for 0022 only write bits are lost and the owner's are added, giving
    // 0600.
    const Case cases[] = {
        {04777, 0755}, {02777, 0755}, {01777, 0755}, {06755, 0755}, {0777, 0755}, {0775, 0755},
        {0666, 0644},  {0664, 0644},  {0755, 0755},  {0644, 0644},  {0700, 0700}, {0600, 0600},
        {0711, 0711},  {0444, 0644},  {0022, 0600},  {0575, 0755},  {0070, 0650}, {0007, 0605},
    };
    // Four padded digits serve as a distinct file name for each row and make failures readable:
    // 0755 would otherwise print as 493.
    const auto octal = [](mode_t mode) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
        return std::string(text);
    };
    ZipWriter zip(archive_);
    // Without the executable the archive would be refused before any mode could be checked.
    executable(zip);
    for (const auto& c : cases) {
        // The table holds permission bits only; S_IFREG makes the entry a regular file.
        zip.file("Halcyra.app/Contents/Resources/" + octal(c.entry), "x", S_IFREG | c.entry);
    }
    zip.close();

    UpdateArchive::unpack(archive_, destination_);

    for (const auto& c : cases) {
        EXPECT_EQ(octal(permissionsOf(destination_ / "Contents/Resources" / octal(c.entry))),
                  octal(c.unpacked))
            << "entry mode " << octal(c.entry);
    }
}

// Only the start of the sentence is compared, so the detail after the colon may vary. The
// destination must not be left behind by the failed attempt.
TEST_F(UpdateArchiveTest, AFileThatIsNoZipCannotBeOpened) {
    test::writeFile(archive_, "<html>Not found</html>");
    try {
        UpdateArchive::unpack(archive_, destination_);
        FAIL() << "the file was unpacked";
    } catch (const UpdateArchive::Failure& failure) {
        EXPECT_THAT(failure.what(), StartsWith("The update's archive could not be opened: "));
    }
    EXPECT_FALSE(fs::exists(destination_));
}

// The archive is a good one, so the existing folder is the only ground for refusal. The last two
// checks show that the folder is neither emptied nor merged into.
TEST_F(UpdateArchiveTest, NeverUnpacksIntoAFolderThatExists) {
    ZipWriter zip(archive_);
    executable(zip);
    zip.close();
    fs::create_directory(destination_);
    test::writeFile(destination_ / "kept.txt", "mine");

    EXPECT_THROW(UpdateArchive::unpack(archive_, destination_), UpdateArchive::Failure);
    EXPECT_EQ(test::readFile(destination_ / "kept.txt"), "mine");
    EXPECT_FALSE(fs::exists(destination_ / "Contents"));
}

}  // namespace
}  // namespace halcyra

/*
 * Turns an update's zip archive into an application folder at a given destination. Control runs in
 * two stages: `plan` reads the archive's directory and settles every entry's kind, path, mode and
 * size without touching the disk, then `unpackEntries` carries that plan out and `readAll` holds
 * the actual data to the recorded sizes. A refusal at either stage travels as an
 * `UpdateArchive::Failure` whose text is a finished sentence. `unpack` ties the stages together
 * and removes the destination it created when the second one throws.
 */
#include "core/update/UpdateArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/base/UniqueFd.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExecutable = "Contents/MacOS/Halcyra";
// A link's target is a path; anything longer is not one.
constexpr zip_uint64_t kMaxLinkTarget = 4096;

// The archive is only read, so it is discarded rather than closed: there are no changes to write
// back.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

enum class Kind { folder, file, link };

struct Entry {
    zip_uint64_t index = 0;
    // The entry's path below the top folder; empty for the top folder itself.
    std::string inner;
    Kind kind = Kind::file;
    // Kept for files whose entry carries no Unix mode. Only files use this field; folders and
    // links are created without it.
    mode_t permissions = 0644;
    zip_uint64_t size = 0;
};

// Being noreturn, this and the helpers built on it let callers carry on after a check without a
// return of their own.
[[noreturn]] void fail(const std::string& sentence) {
    throw UpdateArchive::Failure(sentence);
}

[[noreturn]] void failUnsafe(const std::string& name) {
    fail("The update's archive holds an unsafe entry (" + name + "); it was not installed.");
}

[[noreturn]] void failNotOneApp() {
    fail(
        "The update's archive does not hold exactly one application folder; it was not "
        "installed.");
}

[[noreturn]] void failUnpacking(const std::string& reason) {
    fail("The update could not be unpacked: " + reason + ".");
}

[[noreturn]] void failOn(const std::string& name, int error) {
    failUnpacking(name + ": " + std::generic_category().message(error));
}

// The text is copied out before `zip_error_fini`, because the string libzip returns belongs to
// `details`.
std::string zipErrorText(int code) {
    zip_error_t details;
    zip_error_init_with_code(&details, code);
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    return text;
}

mode_t filePermissions(mode_t entryMode) {
    // Owner read and write keep the bundle removable and replaceable by the next
    // update. Nobody else may change an installed bundle, whatever the download says,
    // and set-id and sticky bits are never taken from one.
    constexpr mode_t othersMayReadOrRun = S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
    // For example, 0777 becomes 0755, 0444 becomes 0644, and 04755 loses its set-id bit and
    // becomes 0755.
    return (entryMode & S_IRWXU) | S_IRUSR | S_IWUSR | (entryMode & othersMayReadOrRun);
}

// Empty parts are kept so that the caller can refuse them: "a//b" gives "a", "" and "b". The
// result has at least one part, and the views point into the caller's string, which must outlive
// them.
std::vector<std::string_view> split(std::string_view name) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = name.find('/');
        parts.push_back(name.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        name.remove_prefix(slash + 1);
    }
}

struct Plan {
    std::string top;
    std::vector<Entry> entries;
};

// Reads every entry's facts and judges the archive whole, so that a refused archive
// leaves nothing behind to clean up.
Plan plan(zip_t* archive) {
    // An archive with no entries passes this check and is refused after the loop, where no top
    // folder has been found.
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0)
        fail(std::string("The update's archive could not be opened: ") + zip_strerror(archive) +
             ".");
    Plan result;
    std::optional<std::string> top;
    std::set<std::string, std::less<>> links;
    bool hasExecutable = false;
    zip_uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t facts;
        zip_stat_init(&facts);
        if (zip_stat_index(archive, i, 0, &facts) != 0 || (facts.valid & ZIP_STAT_NAME) == 0) {
            fail(std::string("The update's archive could not be opened: ") + zip_strerror(archive) +
                 ".");
        }
        // `name` and the parts split from it are views into this copy, so it has to live through
        // the whole iteration.
        const std::string fullName = facts.name;
        std::string_view name = fullName;
        const bool folderName = name.ends_with('/');
        // Just one slash is dropped: "A.app/" becomes "A.app", while "A.app//" still ends in an
        // empty part and is refused below.
        if (folderName) name.remove_suffix(1);
        if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) {
            failUnsafe(fullName);
        }
        const auto parts = split(name);
        for (const auto part : parts) {
            if (part.empty() || part == "." || part == "..") failUnsafe(fullName);
        }
        // The first entry fixes the top folder, and each later one must start with the same part.
        if (!top) top = std::string(parts.front());
        if (*top != parts.front()) failNotOneApp();

        Entry entry;
        entry.index = i;
        // "A.app/Contents/Info.plist" gives "Contents/Info.plist"; the added 1 skips the slash.
        entry.inner = parts.size() > 1 ? std::string(name.substr(parts.front().size() + 1)) : "";
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive, i, 0, &system, &attributes) != 0) {
            fail(std::string("The update's archive could not be opened: ") + zip_strerror(archive) +
                 ".");
        }
        // The upper 16 bits of the attributes are a Unix mode only when the entry was made on a
        // Unix system. Without one, the entry is a folder if its name ended in a slash, else a
        // plain file.
        const bool unixMode = system == ZIP_OPSYS_UNIX && (attributes >> 16) != 0;
        const auto mode = static_cast<mode_t>(attributes >> 16);
        if (folderName || (unixMode && S_ISDIR(mode))) {
            entry.kind = Kind::folder;
        } else if (unixMode && S_ISLNK(mode)) {
            entry.kind = Kind::link;
        } else {
            entry.kind = Kind::file;
            if (unixMode) entry.permissions = filePermissions(mode);
        }
        if (entry.inner.empty() && entry.kind != Kind::folder) failNotOneApp();
        if (entry.kind == Kind::file && entry.inner == kExecutable) hasExecutable = true;
        if (entry.kind == Kind::link) links.insert(entry.inner);
        // An entry with no recorded size counts as empty, so `readAll` refuses it as soon as it
        // yields a byte.
        entry.size = (facts.valid & ZIP_STAT_SIZE) != 0 ? facts.size : 0;
        if (entry.kind == Kind::link && entry.size > kMaxLinkTarget) failUnsafe(fullName);
        total += entry.size;
        if (total > UpdateArchive::maxUnpackedSize) {
            fail("The update's archive unpacks to more than " +
                 std::to_string(UpdateArchive::maxUnpackedSize >> 30) +
                 " GB; it was not installed.");
        }
        result.entries.push_back(std::move(entry));
    }
    // The length test turns away a folder named just ".app", which has exactly four characters.
    if (!top || top->size() <= 4 || !top->ends_with(".app")) failNotOneApp();
    if (!hasExecutable) {
        fail("The update's archive has no " + std::string(kExecutable) + "; it was not installed.");
    }
    // Writing below a link would write wherever the link points.
    for (const auto& entry : result.entries) {
        // Visits the proper parents only: for "a/b/c" it looks up "a" and "a/b", not the entry
        // itself, so a link is not refused for being in the set. It needs the complete set of
        // links, since a link may be listed after the entries below it.
        for (auto slash = entry.inner.find('/'); slash != std::string::npos;
             slash = entry.inner.find('/', slash + 1)) {
            if (links.contains(std::string_view(entry.inner).substr(0, slash))) {
                failUnsafe(*top + "/" + entry.inner);
            }
        }
    }
    result.top = std::move(*top);
    return result;
}

void createFolders(const fs::path& folder, const std::string& name) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) failOn(name, error.value());
}

// Streams one entry, either into `fd` or, when `fd` is negative, into the returned string; with a
// real descriptor the string stays empty. `name` serves the error messages alone.
std::string readAll(zip_t* archive, const Entry& entry, const std::string& name, int fd) {
    const std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, entry.index, 0));
    if (!file) failUnpacking(name + ": " + zip_strerror(archive));
    std::string kept;
    std::vector<char> buffer(65536);
    zip_uint64_t total = 0;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
        if (got < 0) failUnpacking(name + ": " + zip_file_strerror(file.get()));
        if (got == 0) break;
        total += static_cast<zip_uint64_t>(got);
        // The sizes were judged from the directory; the data must keep to them.
        if (total > entry.size) failUnpacking(name + ": the entry is longer than recorded");
        if (fd < 0) {
            kept.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        // `write` may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (zip_int64_t done = 0; done < got;) {
            const ssize_t wrote =
                ::write(fd, buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote < 0) {
                if (errno == EINTR) continue;
                failOn(name, errno);
            }
            done += wrote;
        }
    }
    // Data that ends early would otherwise leave a truncated file that looks complete.
    if (total != entry.size) failUnpacking(name + ": the entry is shorter than recorded");
    return kept;
}

void unpackEntries(zip_t* archive, const Plan& plan, const fs::path& destination) {
    // Links last: by then every file is written, so none is written through a link
    // even if the checks above had missed one.
    for (const Kind kind : {Kind::folder, Kind::file, Kind::link}) {
        for (const auto& entry : plan.entries) {
            if (entry.kind != kind) continue;
            const std::string name = plan.top + "/" + entry.inner;
            // The archive's top folder maps to `destination` itself, so its own name appears in
            // messages but not on disk.
            const fs::path target = entry.inner.empty() ? destination : destination / entry.inner;
            if (kind == Kind::folder) {
                createFolders(target, name);
                continue;
            }
            // An archive need not list its folders, so parents are created here too; one that
            // already exists is no error.
            createFolders(target.parent_path(), name);
            if (kind == Kind::file) {
                // With O_EXCL, a second entry of the same path fails with EEXIST instead of
                // overwriting the first. Until `fchmod` below, only the owner can open the file.
                const UniqueFd fd(::open(target.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         S_IRUSR | S_IWUSR));
                if (!fd) failOn(name, errno);
                readAll(archive, entry, name, fd.get());
                // The process's umask must not decide what the bundle's files allow.
                if (::fchmod(fd.get(), entry.permissions) != 0) failOn(name, errno);
            } else {
                const std::string linkTarget = readAll(archive, entry, name, -1);
                // `symlink` takes a C string, so a target with a NUL inside would be cut there and
                // differ from what the archive holds.
                if (linkTarget.empty() || linkTarget.find('\0') != std::string::npos) {
                    failUnsafe(name);
                }
                if (::symlink(linkTarget.c_str(), target.c_str()) != 0) failOn(name, errno);
            }
        }
    }
}

}  // namespace

void UpdateArchive::unpack(const fs::path& archivePath, const fs::path& destination) {
    int error = 0;
    const std::unique_ptr<zip_t, ZipDiscard> archive(
        zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) fail("The update's archive could not be opened: " + zipErrorText(error) + ".");
    const Plan planned = plan(archive.get());

    // Stays outside the try block: when something already stands at `destination`, `mkdir` fails
    // and that content is left alone. The clean-up below therefore removes only a folder made by
    // this call. The parent folder must already exist.
    if (::mkdir(destination.c_str(), 0755) != 0) failOn(destination.string(), errno);
    try {
        unpackEntries(archive.get(), planned, destination);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(destination, ignored);
        throw;
    }
}

}  // namespace halcyra

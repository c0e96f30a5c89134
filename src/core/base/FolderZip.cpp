#include "core/base/FolderZip.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// Discarded on every way out but a successful close: nothing reaches the
// destination until then.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string zipErrorText(int code) {
    zip_error_t details;
    zip_error_init_with_code(&details, code);
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    return text;
}

[[noreturn]] void fail(const std::string& reason) {
    throw FolderZip::Failure(reason);
}

// `name` is the entry's name in the archive: the person knows the folder, not the
// path it was read from.
[[noreturn]] void failOn(const std::string& name, std::error_code error) {
    fail(name + ": " + error.message());
}

struct Entry {
    fs::path path;
    std::string name;
    struct stat facts {};
};

std::string linkTarget(const Entry& link) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.path.c_str(), target.data(), target.size());
        if (length < 0) failOn(link.name, std::error_code(errno, std::generic_category()));
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// The folder and everything under it, the folder first and the rest in name order
// (so that the archive's order does not depend on the file system's). Links to
// folders are entries of their own, never descended into.
std::vector<Entry> collect(const fs::path& folder) {
    const std::string top = folder.filename().string();
    std::vector<Entry> entries(1);
    entries[0].path = folder;
    entries[0].name = top;
    // The top folder may itself be reached through a link; it is zipped as a folder.
    if (::stat(folder.c_str(), &entries[0].facts) != 0) {
        failOn(top, std::error_code(errno, std::generic_category()));
    }
    if (!S_ISDIR(entries[0].facts.st_mode)) fail(top + " is not a folder");
    std::error_code error;
    auto it = fs::recursive_directory_iterator(folder, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        Entry entry;
        entry.path = it->path();
        entry.name = top + "/" + entry.path.lexically_relative(folder).generic_string();
        if (::lstat(entry.path.c_str(), &entry.facts) != 0) {
            failOn(entry.name, std::error_code(errno, std::generic_category()));
        }
        entries.push_back(std::move(entry));
    }
    if (error) failOn(top, error);
    std::sort(entries.begin() + 1, entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return entries;
}

}  // namespace

void FolderZip::write(const fs::path& folder, const fs::path& destination,
                      Permissions permissions) {
    const std::vector<Entry> entries = collect(folder);

    int error = 0;
    std::unique_ptr<zip_t, ZipDiscard> owned(
        zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    zip_t* archive = owned.get();
    if (archive == nullptr) fail(zipErrorText(error));

    // libzip reads link targets only when the archive is closed.
    std::deque<std::string> targets;
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        const mode_t type = entry.facts.st_mode & S_IFMT;
        zip_int64_t index = -1;
        mode_t mode = 0;
        if (type == S_IFDIR) {
            index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            mode = S_IFDIR | 0755;
        } else if (type == S_IFREG || type == S_IFLNK) {
            zip_source_t* source = nullptr;
            if (type == S_IFREG) {
                source = zip_source_file(archive, entry.path.c_str(), 0, -1);
                mode = S_IFREG | 0644;
            } else {
                const std::string& target = targets.emplace_back(linkTarget(entry));
                source = zip_source_buffer(archive, target.data(), target.size(), 0);
                mode = S_IFLNK | 0777;
            }
            if (source != nullptr) {
                index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
                if (index < 0) zip_source_free(source);
            }
            // A link's target is a few bytes; compressing it gains nothing.
            if (index >= 0 && type == S_IFLNK) {
                zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE,
                                         0);
            }
        } else {
            continue;
        }
        if (index < 0) fail(zip_strerror(archive));
        if (permissions == Permissions::kept) mode = type | (entry.facts.st_mode & 07777);
        if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(mode) << 16) != 0) {
            fail(zip_strerror(archive));
        }
    }
    if (zip_close(archive) != 0) fail(zip_strerror(archive));
    // Closed: the archive handle is freed.
    owned.release();
}

}  // namespace halcyra

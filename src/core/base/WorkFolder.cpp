#include "core/base/WorkFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// The folders of the objects alive now. Never destroyed: the exit hooks read it
// while static objects are being destroyed.
struct LiveFolders {
    std::mutex mutex;
    std::vector<fs::path> paths;
};

LiveFolders& liveFolders() {
    static auto* folders = new LiveFolders();
    return *folders;
}

void installExitHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(&WorkFolder::removeAllNow);
        std::at_quick_exit(&WorkFolder::removeAllNow);
    });
}

UniqueFd openFolder(const fs::path& path) {
    // Not through a link: a name in a shared temporary folder is not trusted.
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `path` still names the folder open at `fd` (and not a removed one, or one
// made again in its place).
bool stillNamed(int fd, const fs::path& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

int lockFolder(int fd, int how) {
    int result;
    do {
        result = ::flock(fd, how);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Makes the folder and locks it. Another shell's sweep may take the folder between
// its making and its locking (it is not locked yet, so it looks left over); it is
// then made again, under the same unguessable name.
UniqueFd makeAndHold(const fs::path& path) {
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {};
        UniqueFd folder = openFolder(path);
        if (!folder) {
            if (errno == ENOENT) continue;
            return {};
        }
        // Where locks are not supported the folder is kept unlocked: a sweep cannot
        // lock it either and so leaves it alone.
        if (lockFolder(folder.get(), LOCK_EX) != 0 || stillNamed(folder.get(), path)) {
            return folder;
        }
    }
    return {};
}

bool isUpperUuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

bool isWorkFolderName(std::string_view name, std::span<const std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view prefix) {
        return name.starts_with(prefix) && isUpperUuid(name.substr(prefix.size()));
    });
}

bool removeIfLeftOver(const fs::path& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
        named.st_uid != ::geteuid()) {
        return false;
    }
    UniqueFd folder = openFolder(path);
    if (!folder) return false;
    // Held by its owner, in this process or another: still in use. A file system
    // without locks lands here too, and then nothing is swept.
    if (lockFolder(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
    if (!stillNamed(folder.get(), path)) return false;
    // Removed while locked, so that an owner that has just made the folder finds
    // it gone once it holds the lock, and makes it again.
    std::error_code error;
    fs::remove_all(path, error);
    return !error;
}

}  // namespace

WorkFolder::WorkFolder(fs::path path) : path_(std::move(path)) {
    installExitHooks();
    {
        auto& live = liveFolders();
        std::lock_guard lock(live.mutex);
        live.paths.push_back(path_);
    }
    held_ = makeAndHold(path_);
}

WorkFolder::~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    // Only once it is gone: a sweep must never find the folder half removed and free.
    held_.reset();
    auto& live = liveFolders();
    std::lock_guard lock(live.mutex);
    const auto found = std::find(live.paths.begin(), live.paths.end(), path_);
    if (found != live.paths.end()) live.paths.erase(found);
}

void WorkFolder::removeAllNow() noexcept {
    try {
        std::vector<fs::path> paths;
        {
            auto& live = liveFolders();
            std::lock_guard lock(live.mutex);
            paths = live.paths;
        }
        for (const auto& path : paths) {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } catch (...) {
        // Only allocation can fail here; the process is ending either way, and an
        // exception escaping an exit handler would abort it instead.
    }
}

std::vector<fs::path> WorkFolder::sweep(const fs::path& folder,
                                        std::span<const std::string_view> prefixes) {
    std::vector<fs::path> candidates;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (isWorkFolderName(entry->path().filename().string(), prefixes)) {
            candidates.push_back(entry->path());
        }
    }
    std::vector<fs::path> removed;
    for (const auto& candidate : candidates) {
        if (removeIfLeftOver(candidate)) removed.push_back(candidate);
    }
    return removed;
}

}  // namespace halcyra

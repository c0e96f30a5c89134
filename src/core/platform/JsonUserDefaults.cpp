#include "core/platform/JsonUserDefaults.h"

#include "core/base/FdIo.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/BoundedJson.h"
#include "core/base/UniqueFd.h"

namespace halcyra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Unlinks a temporary file unless it was renamed into place, so that every early
// return leaves the folder as it found it.
class TemporaryName {
public:
    explicit TemporaryName(std::string path) : path_(std::move(path)) {}
    ~TemporaryName() {
        if (armed_) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;

    const std::string& path() const { return path_; }
    void disarm() { armed_ = false; }

private:
    std::string path_;
    bool armed_ = true;
};

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

fs::path folderOf(const fs::path& file) {
    fs::path folder = file.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Creates the folder and any missing ancestors with mode 0700: preferences are
// private, and the XDG base directory rules ask for 0700 on folders we create.
bool ensureFolder(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    if (errno != ENOENT) {
        return false;  // ENOTDIR (a file in the way), EACCES, ELOOP: nothing to create.
    }
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder && !ensureFolder(parent)) {
        return false;
    }
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return true;
    }
    // Another process may have created it in the meantime; that is as good.
    return errno == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The lock lives in a sibling file rather than on the data file because the data
// file is replaced by rename on every write: a lock on it would be left behind on
// the old inode. flock (not fcntl) locks belong to the open file description, so
// two instances inside one process exclude each other as well.
UniqueFd lockExclusive(const fs::path& lockFile) {
    UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) {
        return {};
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return {};
        }
    }
    return fd;
}

bool syncFolder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return false;
    }
    // Some file systems (FUSE, some network ones) cannot fsync a folder; the rename
    // has happened, and there is nothing more we could do there.
    return ::fsync(fd.get()) == 0 || errno == EINVAL;
}

std::string utcTimeStamp() {
    const std::time_t now = std::time(nullptr);
    struct tm utc {};
    char text[32] = {};
    if (::gmtime_r(&now, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc) == 0) {
        return "unknown-time";
    }
    return text;
}

// Where an unusable file went before it was replaced, so that a failed replacement
// can undo the move.
struct KeptAside {
    std::string path;
    bool linked = false;  // a second name (the file is still in place) or a move
};

enum class KeepResult { kept, vanished, failed };

// Gives the unusable file a second, unique name next to it. A hard link keeps the
// file in place, so there is no moment without a defaults file, and undoing it is
// an unlink. Where links are impossible (a folder in the way, file systems without
// hard links) the file is moved instead, never over an existing name.
KeepResult keepAside(const fs::path& file, KeptAside& kept) {
    const std::string base = file.string() + ".corrupt-" + utcTimeStamp();
    // A bound keeps a folder full of earlier copies from turning into a long loop.
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        const std::string candidate = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::link(file.c_str(), candidate.c_str()) == 0) {
            kept = {candidate, true};
            return KeepResult::kept;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno == ENOENT) {
            // Deleted by someone else since we read it: nothing left to lose.
            return KeepResult::vanished;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
            return KeepResult::failed;
        }
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) ==
            0) {
            kept = {candidate, false};
            return KeepResult::kept;
        }
        if (errno != EEXIST) {
            return KeepResult::failed;
        }
    }
    return KeepResult::failed;
}

void undoKeepAside(const fs::path& file, const KeptAside& kept) {
    if (kept.linked) {
        ::unlink(kept.path.c_str());
    } else {
        ::renameat2(AT_FDCWD, kept.path.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    }
}

fs::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1U << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
            return found->pw_dir;
        }
        break;
    }
    // No home at all: "/" is not writable for ordinary users, so preferences stay
    // in memory for the run instead of landing in some surprising folder.
    return "/";
}

}  // namespace

JsonUserDefaults::JsonUserDefaults(fs::path file)
    : file_(std::move(file)), lockFile_(file_.string() + ".lock") {}

JsonUserDefaults::~JsonUserDefaults() {
    if (pinnedFd_ >= 0) {
        ::close(pinnedFd_);
    }
}

std::optional<json> JsonUserDefaults::value(const std::string& key) const {
    try {
        std::lock_guard lock(mutex_);
        // A stat per lookup is cheap next to what callers do with a preference, and
        // it lets a second Halcyra or a hand edit take effect without a restart. The
        // file is re-read only when its stamp changed.
        refreshLocked();
        if (const auto unsaved = unsaved_.find(key); unsaved != unsaved_.end()) {
            if (unsaved->second) {
                return *unsaved->second;
            }
        } else if (const auto stored = disk_.find(key); stored != disk_.end()) {
            return *stored;
        }
        if (const auto registered = registered_.find(key); registered != registered_.end()) {
            return *registered;
        }
    } catch (...) {
        // Only allocation or locking failures get here; a missing value is the
        // honest answer.
    }
    return std::nullopt;
}

bool JsonUserDefaults::set(const std::string& key, json value) {
    try {
        std::lock_guard lock(mutex_);
        bool written = false;
        try {
            written = persistLocked(key, value);
        } catch (...) {
            written = false;
        }
        if (written) {
            unsaved_.erase(key);
        } else {
            unsaved_[key] = std::move(value);
        }
        return written;
    } catch (...) {
        return false;
    }
}

bool JsonUserDefaults::remove(const std::string& key) {
    try {
        std::lock_guard lock(mutex_);
        bool written = false;
        try {
            // Removing what the file does not hold (an unusable file holds nothing)
            // needs no write, nor a folder and lock file created to find that out.
            refreshLocked();
            if (!disk_.contains(key)) {
                written = true;
            } else {
                written = persistLocked(key, std::nullopt);
            }
        } catch (...) {
            written = false;
        }
        if (written) {
            unsaved_.erase(key);
        } else {
            unsaved_[key] = std::nullopt;
        }
        return written;
    } catch (...) {
        return false;
    }
}

void JsonUserDefaults::registerDefaults(const json& defaults) {
    try {
        if (!defaults.is_object()) {
            return;
        }
        std::lock_guard lock(mutex_);
        for (const auto& [key, value] : defaults.items()) {
            registered_[key] = value;
        }
    } catch (...) {
        // Out of memory while copying fallbacks; lookups then answer without them.
    }
}

void JsonUserDefaults::refreshLocked() const {
    struct stat info {};
    if (::stat(file_.c_str(), &info) != 0) {
        // ENOTDIR: something in the path is a file, so this file cannot exist either.
        forgetDiskLocked(errno == ENOENT || errno == ENOTDIR ? DiskState::missing
                                                             : DiskState::unusable);
        return;
    }
    const FileStamp now{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim)};
    if (stamp_ && *stamp_ == now) {
        return;
    }
    loadLocked();
}

void JsonUserDefaults::loadLocked() const {
    // O_NONBLOCK so that a FIFO put in the file's place cannot hang us in open().
    UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        forgetDiskLocked(errno == ENOENT || errno == ENOTDIR ? DiskState::missing
                                                             : DiskState::unusable);
        return;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        forgetDiskLocked(DiskState::unusable);
        return;
    }
    // The stamp is taken before reading: if someone changes the file while we read
    // it, the next stat differs and we read again.
    const FileStamp stamp{static_cast<std::uint64_t>(info.st_dev),
                          static_cast<std::uint64_t>(info.st_ino),
                          static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim)};
    if (static_cast<std::uintmax_t>(info.st_size) > maxFileBytes) {
        // Not read at all: preferences never come near this size, and reading and
        // parsing hundreds of megabytes would hold up every lookup (start-up first).
        forgetDiskLocked(DiskState::unusable);
        pinLocked(fd.release(), stamp);
        return;
    }
    // Bounded as well, for a file that grows after the fstat.
    const auto contents = readAll(fd.get(), maxFileBytes);
    if (!contents) {
        forgetDiskLocked(DiskState::unusable);
        return;
    }
    json parsed = json::object();
    // An empty file holds nothing that a write could lose (it is what a crash in
    // the middle of a non-atomic save by an editor leaves), so it is not kept aside.
    if (!contents->empty()) {
        // Depth-bounded: lookups and writes copy values recursively, so a value nested
        // a million levels deep would overflow the stack at every start.
        parsed = parseBoundedJson(*contents).value_or(json());
    }
    if (!parsed.is_object()) {
        // Still pinned and stamped: an unchanged corrupt file is not re-read on
        // every lookup.
        forgetDiskLocked(DiskState::unusable);
        pinLocked(fd.release(), stamp);
        return;
    }
    disk_ = std::move(parsed);
    diskState_ = DiskState::readable;
    pinLocked(fd.release(), stamp);
}

void JsonUserDefaults::forgetDiskLocked(DiskState state) const {
    disk_ = json::object();
    diskState_ = state;
    stamp_.reset();
    if (pinnedFd_ >= 0) {
        ::close(pinnedFd_);
        pinnedFd_ = -1;
    }
}

void JsonUserDefaults::pinLocked(int fd, const FileStamp& stamp) const {
    if (pinnedFd_ >= 0) {
        ::close(pinnedFd_);
    }
    pinnedFd_ = fd;
    stamp_ = stamp;
}

bool JsonUserDefaults::persistLocked(const std::string& key, const std::optional<json>& change) {
    const fs::path folder = folderOf(file_);
    if (!ensureFolder(folder)) {
        return false;
    }
    const UniqueFd lock = lockExclusive(lockFile_);
    if (!lock) {
        return false;
    }
    // Under the lock nobody else following these rules writes, so what we read now
    // is what we replace: apply only this change to it, never our older copy.
    refreshLocked();
    json next = diskState_ == DiskState::readable ? disk_ : json::object();
    if (change) {
        next[key] = *change;
    } else {
        next.erase(key);
    }
    // Before anything touches the folder: a text that is not valid UTF-8 makes
    // dump() throw, and the caller treats that as a failed write.
    const std::string text = next.dump(2) + "\n";

    std::string pattern = file_.string() + ".tmp-XXXXXX";
    UniqueFd temp(::mkostemp(pattern.data(), O_CLOEXEC));  // mode 0600
    if (!temp) {
        return false;
    }
    TemporaryName tempName(pattern);
    struct stat info {};
    if (!writeAll(temp.get(), text) || ::fsync(temp.get()) != 0 ||
        ::fstat(temp.get(), &info) != 0) {
        return false;
    }

    KeptAside kept;
    bool keptAside = false;
    if (diskState_ == DiskState::unusable) {
        // Never replace what we could not read without keeping it: it may be the
        // person's hand edit with one comma too many.
        switch (keepAside(file_, kept)) {
            case KeepResult::kept:
                keptAside = true;
                break;
            case KeepResult::vanished:
                break;
            case KeepResult::failed:
                return false;
        }
    }

    if (::rename(tempName.path().c_str(), file_.c_str()) != 0) {
        if (keptAside) {
            undoKeepAside(file_, kept);
        }
        return false;
    }
    tempName.disarm();

    // The temporary file is now the file at our path; its stamp does not change with
    // the rename, so it is taken from the descriptor we wrote through.
    disk_ = std::move(next);
    diskState_ = DiskState::readable;
    pinLocked(
        temp.release(),
        FileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim)});

    // Without this the rename may not survive a crash; the new contents are in
    // place, but the caller learns that they may not be durable.
    return syncFolder(folder);
}

fs::path defaultUserDefaultsPath() {
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
        xdg != nullptr && fs::path(xdg).is_absolute()) {
        config = xdg;
    } else {
        // A relative XDG_CONFIG_HOME is invalid by the XDG rules and would make the
        // file depend on the current folder.
        config = homeFolder() / ".config";
    }
    return config / "halcyra" / "defaults.json";
}

UserDefaults& standardUserDefaults() {
    // Created once, thread-safely, and never destroyed: worker threads may still
    // read preferences while static destructors run at exit.
    static JsonUserDefaults* const instance = new JsonUserDefaults(defaultUserDefaultsPath());
    return *instance;
}

}  // namespace halcyra

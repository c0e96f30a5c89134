#include "core/supervision/RunFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/base/FdIo.h"

namespace halcyra {

namespace fs = std::filesystem;

namespace {

std::string reasonFor(int error) {
    return std::generic_category().message(error);
}

// Removes the temporary file on every early return, so a failed write leaves the
// folder as it was.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // A new file next to the final one. The name is unique per process and attempt;
    // O_EXCL guards against a leftover of a process that had the same id.
    int create(const fs::path& folder, std::string_view name) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                folder / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                          std::to_string(counter.fetch_add(1)) + ".tmp");
            const int fd =
                ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
            if (fd >= 0) {
                fd_ = fd;
                path_ = std::move(candidate);
                return 0;
            }
            if (errno != EEXIST) {
                return errno;
            }
        }
        return EEXIST;
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    int close() {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }
    // After a successful rename the name belongs to the real file.
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    fs::path path_;
};

}  // namespace

fs::path RunFile::url(const fs::path& home, std::string_view name) {
    return home / "run" / name;
}

std::optional<std::string> RunFile::write(const fs::path& home, std::string_view name,
                                          std::string_view contents) {
    const fs::path folder = home / "run";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return "The folder " + folder.string() + " could not be created (" + ec.message() + ").";
    }

    TemporaryFile temporary;
    if (const int error = temporary.create(folder, name)) {
        return "A temporary file could not be created in " + folder.string() + " (" +
               reasonFor(error) + ").";
    }
    if (!writeAll(temporary.fd(), contents)) {
        return "The record could not be written to " + temporary.path().string() + " (" +
               reasonFor(errno) + ").";
    }
    // Flushed before the rename: otherwise a crash could leave the new name pointing
    // at an empty file, which is worse than the old record.
    if (::fsync(temporary.fd()) != 0) {
        return "The record could not be flushed to disk (" + reasonFor(errno) + ").";
    }
    if (const int error = temporary.close()) {
        return "The record could not be flushed to disk (" + reasonFor(error) + ").";
    }
    const fs::path target = url(home, name);
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        return "The record could not replace " + target.string() + " (" + reasonFor(errno) + ").";
    }
    temporary.release();
    // The rename is done; flushing the folder only makes it durable. Some file systems
    // cannot fsync a folder, and the record is in place either way, so this is not
    // reported.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

std::optional<std::string> RunFile::read(const fs::path& home, std::string_view name) {
    try {
        return readRegularFile(url(home, name), maxBytes);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void RunFile::remove(const fs::path& home, std::string_view name) noexcept {
    try {
        ::unlink(url(home, name).c_str());
    } catch (...) {
        // Building the path can throw only on allocation failure; removal is best effort.
    }
}

}  // namespace halcyra

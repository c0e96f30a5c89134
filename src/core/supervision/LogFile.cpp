#include "core/supervision/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "core/base/FdIo.h"
#include "core/base/Utf8.h"
#include "core/supervision/LogTime.h"

namespace halcyra {
namespace {

// Write-only, appending: every write lands at the current end of the file even if
// another process appended meanwhile. Close-on-exec: children spawned later must not
// inherit log handles (a child holding web.log open would keep a rotated file alive
// and could write into a log it does not own).
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
// The user's umask decides the final mode, as for any file a desktop program creates.
constexpr mode_t kCreateMode = 0666;
// The most lastLine() reads: twice what the log reaches by our own appends, so that
// only a file someone else filled is refused.
constexpr std::size_t kMaxReadBytes = 2 * LogFile::rotateThreshold;

// Opens the log for appending; -1 unless it is a regular file. O_NONBLOCK: a FIFO
// put in the log's place would otherwise hold the open up until someone reads it
// (and a device has no place in the logs folder either).
int openLog(const std::filesystem::path& url, int extraFlags) {
    const int fd =
        ::open(url.c_str(), kOpenFlags | O_NONBLOCK | O_NOCTTY | extraFlags, kCreateMode);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LogFile::LogFile(std::filesystem::path url) noexcept : url_(std::move(url)) {
    try {
        rotatedUrl_ = url_;
        rotatedUrl_ += ".1";
        std::error_code ignored;
        if (url_.has_parent_path()) {
            std::filesystem::create_directories(url_.parent_path(), ignored);
        }
        // No O_TRUNC: an existing log is continued, and O_APPEND makes a seek to the
        // end unnecessary.
        fd_ = openLog(url_, O_CREAT);
        // The path's size, not the handle's: when opening failed, the bytes already
        // at the path still count towards the next rotation.
        struct stat info {};
        if (::stat(url_.c_str(), &info) == 0 && info.st_size > 0) {
            currentSize_ = static_cast<std::uint64_t>(info.st_size);
        }
    } catch (...) {
        // Only allocation can fail here; the object simply stays handle-less.
    }
}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void LogFile::line(std::string_view text) noexcept {
    try {
        // Formatted before taking the lock so that concurrent writers only
        // serialise on the write itself.
        const std::string stamp = iso8601UtcNow();
        std::string whole;
        whole.reserve(stamp.size() + text.size() + 4);
        whole += '[';
        whole += stamp;
        whole += "] ";
        appendRepairedUtf8(whole, text);
        whole += '\n';
        append(std::string_view(whole));
    } catch (...) {
        // Out of memory while formatting: the line is lost, as a failed write would be.
    }
}

void LogFile::append(std::string_view bytes) noexcept {
    append(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

void LogFile::append(std::span<const std::byte> bytes) noexcept {
    if (bytes.empty()) {
        return;
    }
    try {
        const std::lock_guard guard(lock_);
        // Strictly greater: a file may end up exactly at the threshold.
        if (currentSize_ + bytes.size() > rotateThreshold) {
            rotateLocked();
        }
        writeAllLocked(bytes.data(), bytes.size());
        // Counted even when nothing could be written, so that a log whose file
        // cannot be opened retries through a rotation after a threshold's worth.
        currentSize_ += bytes.size();
    } catch (...) {
        // std::mutex::lock throws only for a broken mutex; nothing to report to.
    }
}

void LogFile::writeAllLocked(const std::byte* data, std::size_t size) noexcept {
    if (fd_ < 0) {
        return;
    }
    // A regular file writes everything in one call except on a full disk or an
    // interrupting signal; the rest is retried so a line is not cut short, and the
    // lock keeps our own writers from slipping in between.
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (written == 0) {
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void LogFile::rotateLocked() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // rename(2) replaces an existing predecessor in one step, so a reader of the
    // pair never finds the ".1" missing. Removing first is needed only when the
    // move fails (the predecessor is a folder, or the log itself is gone); either
    // way the older predecessor must not survive a rotation.
    if (::rename(url_.c_str(), rotatedUrl_.c_str()) != 0) {
        try {
            std::error_code ignored;
            std::filesystem::remove_all(rotatedUrl_, ignored);
        } catch (...) {
        }
        ::rename(url_.c_str(), rotatedUrl_.c_str());
    }
    // O_TRUNC: if the move failed, whatever is still at the path is replaced, so the
    // log cannot keep growing past the threshold.
    fd_ = openLog(url_, O_CREAT | O_TRUNC);
    currentSize_ = 0;
}

std::optional<std::string> LogFile::lastLine() const noexcept {
    try {
        // Under the lock so the read never straddles a rotation of our own and
        // never sees half of one of our appends.
        const std::lock_guard guard(lock_);
        std::optional<std::string> contents = readRegularFile(url_, kMaxReadBytes);
        if (!contents || contents->empty() || !isValidUtf8(*contents)) {
            return std::nullopt;
        }
        const std::string& text = *contents;
        const std::size_t last = text.find_last_not_of('\n');
        if (last == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t previousFeed = text.rfind('\n', last);
        const std::size_t first = previousFeed == std::string::npos ? 0 : previousFeed + 1;
        return text.substr(first, last - first + 1);
    } catch (...) {
        return std::nullopt;
    }
}

void LogFile::close() noexcept {
    try {
        const std::lock_guard guard(lock_);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    } catch (...) {
    }
}

}  // namespace halcyra

#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halcyra {

// The one writer of each log the shell keeps ("app.log", "web.log", "worker.log",
// "menu.log", "dictation.log"). It appends the shell's own time-stamped lines and
// raw bytes copied from the children's output, keeps the file at or below
// rotateThreshold bytes by moving it aside to a single predecessor named
// "<file name>.1", and returns the last line for the boot screen.
//
// Appends are unbuffered: each is one write at the end of the file, so when a call
// returns its bytes have reached the operating system, and lines of concurrent
// writers never interleave within a line. The size test uses a count kept in memory
// (the file's size at opening plus every non-empty append, including dropped ones);
// bytes other writers add to the file are not counted.
//
// Thread affinity: any thread; one instance may be shared by several writers. Each
// instance serialises its own work under its own (non-recursive) mutex, which is held
// only around file-system calls.
// Failure: none reported, nothing thrown. A folder or file that cannot be created or
// opened leaves the object without a handle: bytes are dropped but counted, so once
// rotateThreshold bytes have been dropped a rotation tries again to create the file.
// Only a regular file is written to: a FIFO, a device or a folder in the log's place
// is never opened in a way that blocks, and leaves the object without a handle too.
class LogFile final {
public:
    // The largest size the log reaches by ordinary appends (10 MiB). Reaching it
    // exactly is allowed; an append that would pass it rotates first. A single append
    // larger than this still lands whole in the fresh file.
    static constexpr std::uint64_t rotateThreshold = 10'485'760;

    // Creates the missing folders and the file when absent, then opens it for
    // appending. Never fails; see the class comment.
    explicit LogFile(std::filesystem::path url) noexcept;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends "[" + iso8601UtcNow() + "] " + text + "\n" in a single append. The text
    // is taken as UTF-8; ill-formed sequences are written as U+FFFD so that one bad
    // line cannot make the whole log unreadable as text (see lastLine()).
    void line(std::string_view text) noexcept;

    // Appends the bytes unchanged, rotating first when the count would pass
    // rotateThreshold. Empty input does nothing at all.
    void append(std::span<const std::byte> bytes) noexcept;
    void append(std::string_view bytes) noexcept;

    // The last non-empty line (pieces between line feeds), unchanged: no trimming,
    // a carriage return before the line feed is kept. None when the file is missing,
    // unreadable, empty, not valid UTF-8 as a whole, or holds no non-empty line, and
    // when it is not a regular file or is larger than twice rotateThreshold (only
    // someone else's writing makes it so). Reads the whole file under the lock:
    // meant for occasional polling.
    std::optional<std::string> lastLine() const noexcept;

    // Closes the file. Later appends are counted but dropped until a rotation opens
    // a new file. Closing twice is harmless; destruction closes too.
    void close() noexcept;

    const std::filesystem::path& url() const noexcept { return url_; }

private:
    void rotateLocked() noexcept;
    void writeAllLocked(const std::byte* data, std::size_t size) noexcept;

    const std::filesystem::path url_;
    std::filesystem::path rotatedUrl_;  // url_ + ".1"; set once in the constructor
    mutable std::mutex lock_;
    int fd_ = -1;                    // guarded by lock_
    std::uint64_t currentSize_ = 0;  // guarded by lock_
};

}  // namespace halcyra

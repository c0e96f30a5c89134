#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halcyra {

// The end of one of the shell's logs, for the diagnostics archive. A log that has
// just rotated (LogFile moves it aside to "<file name>.1") still shows its recent
// history: when the log itself holds fewer than the wanted bytes, the rest comes
// from the end of its predecessor, placed before it.
//
// Thread affinity: none (no state; reads the file system, so call it on the
// blocking pool, not on the shared pool).
class LogTail {
public:
    LogTail() = delete;

    // The size the diagnostics archive asks for per log (2 MiB).
    static constexpr std::int64_t archiveBytes = 2'097'152;

    // At most `maxBytes` bytes from the end of `log`, topped up from the end of
    // "<log>.1" when the log holds fewer (also when the log is missing or empty).
    //
    // - When the bytes fill the window (`maxBytes` or more), their start may lie
    //   inside a line: everything up to and including the first line feed is
    //   dropped. A full window without any line feed is kept whole. A shorter
    //   result starts at the true start of the older file and is never cut.
    // - The bytes are decoded as UTF-8 with every ill-formed sequence replaced by
    //   U+FFFD: the answer is always valid text, never refused.
    // - None when neither file could be read (missing, unreadable, or not a regular
    //   file: a FIFO or a device has no end to read), or when `maxBytes` is 0 or less (no
    //   file is opened then). An existing empty log without a predecessor gives the
    //   empty text.
    // - A file that grows while it is read may give more than `maxBytes` bytes; the
    //   result is used as read.
    //
    // Only the needed end of each file is read: one seek and one read per file.
    // Failure: none reported, nothing thrown (except std::bad_alloc).
    static std::optional<std::string> read(const std::filesystem::path& log, std::int64_t maxBytes);
};

}  // namespace halcyra

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// Whole-buffer reads and writes on file descriptors, retrying interrupted and
// short calls. Any thread.

// Writes every byte; false on the first error other than EINTR.
bool writeAll(int fd, std::string_view data);
// Reads to the end; none on an error other than EINTR.
std::optional<std::string> readAll(int fd);
// Reads to the end, but never more than maxBytes + 1 bytes: none on an error other
// than EINTR, and when there is more than maxBytes to read (whatever size the file
// claims, since it may grow while we read).
std::optional<std::string> readAll(int fd, std::size_t maxBytes);
// The whole file read to its end (not trusting its size: generated files such as
// those in /proc report none, and logs may grow while being read); none when it
// cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);
// A file that someone other than the shell may have put in place (a record, a log):
// none unless it is a regular file of at most `maxBytes` bytes that can be read.
// The open never blocks (a FIFO in its place is refused, not waited on), and at
// most `maxBytes` + 1 bytes are ever read, whatever the file claims or becomes.
std::optional<std::string> readRegularFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace halcyra

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// The small files in the data folder's "run" folder through which a launch tells
// the next one what it left running (the web server's and the worker's records).
// Anything may stand at their paths after a crash or a person's meddling, so they
// are written atomically and read with care.
//
// Thread affinity: none (no state); the operations block on the file system briefly.
class RunFile {
public:
    RunFile() = delete;

    // A record is a few hundred bytes; anything far larger is not one of ours.
    static constexpr std::size_t maxBytes = 64 * 1024;

    // home + "run/" + name.
    static std::filesystem::path url(const std::filesystem::path& home, std::string_view name);

    // Creates home + "run" with missing parents and replaces the file atomically (a
    // temporary file in the same folder, flushed to disk, renamed over the old one,
    // then the folder flushed). None on success, else a finished sentence saying
    // what failed, meant to follow "could not write <path>: ". A failed write leaves
    // any earlier file untouched and no temporary file.
    static std::optional<std::string> write(const std::filesystem::path& home,
                                            std::string_view name, std::string_view contents);

    // The file's contents; none when it is missing, unreadable, not a regular file
    // (a FIFO, a device, a folder) or larger than maxBytes. Never blocks on open.
    static std::optional<std::string> read(const std::filesystem::path& home,
                                           std::string_view name);

    // Deletes the file; every failure (a missing file too) is ignored.
    static void remove(const std::filesystem::path& home, std::string_view name) noexcept;
};

}  // namespace halcyra

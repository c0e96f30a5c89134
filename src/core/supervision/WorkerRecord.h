#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// The record of the running worker, kept in "run/worker.json" in the data folder:
// written at each worker launch, removed when its supervisor stops or replaces that
// worker, and read at the next launch so that a worker left running by a shell that
// was killed can be recognised by id and start time and stopped before a second one
// starts on the same data folder.
//
// The file is one JSON object in the fixed pretty form (see prettyJson) with the
// keys "appPid", "bundlePath", "pid", "startTime".
//
// Thread affinity: a value; the file operations may run on any thread and block on
// the file system briefly.
struct WorkerRecord {
    std::int32_t pid = 0;
    // The worker's start time in microseconds since 1970 (ProcessFacts::startTime).
    std::uint64_t startTime = 0;
    // The shell that launched it, and its bundle.
    std::int32_t appPid = 0;
    std::string bundlePath;

    friend bool operator==(const WorkerRecord&, const WorkerRecord&) = default;

    // home + "run/worker.json".
    static std::filesystem::path url(const std::filesystem::path& home);

    // The file's exact contents for this record (no trailing line feed).
    std::string encoded() const;

    // Strict reading, as for the server record: a JSON object with all four keys,
    // the integers written as integers within their fields' ranges and
    // "bundlePath" a text; other keys are ignored. None when any of that fails.
    static std::optional<WorkerRecord> decode(std::string_view text);

    // Replaces the file atomically (RunFile::write). None on success, else a
    // finished sentence meant to follow "could not write <path>: ".
    std::optional<std::string> write(const std::filesystem::path& home) const;

    // The record in home's file; none when it is missing, unreadable, not a regular
    // file, too large or does not decode. Never blocks on open (RunFile::read).
    static std::optional<WorkerRecord> read(const std::filesystem::path& home);

    // Deletes home's file; every failure (a missing file too) is ignored.
    static void remove(const std::filesystem::path& home) noexcept;
};

}  // namespace halcyra

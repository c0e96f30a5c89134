#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// The record of the running web server, kept in "run/web-server.json" in the data
// folder: written at each web server launch, removed at its supervisor's stop, and
// read at the next launch's port claim so that a server left running can be
// recognised by id and start time even when it runs from another bundle.
//
// The file is one JSON object in the fixed pretty form (see prettyJson) with the
// keys "appPid", "build", "bundlePath", "pid", "port", "startTime", "version";
// "build" and "version" are left out when none.
//
// Thread affinity: a value; the file operations may run on any thread and block on
// the file system briefly.
struct ServerRecord {
    std::int32_t pid = 0;
    // The server's start time in microseconds since 1970 (ProcessFacts::startTime).
    std::uint64_t startTime = 0;
    int port = 0;
    std::string bundlePath;
    std::optional<std::string> version;
    // The bundle's build commit.
    std::optional<std::string> build;
    std::int32_t appPid = 0;

    friend bool operator==(const ServerRecord&, const ServerRecord&) = default;

    // home + "run/web-server.json".
    static std::filesystem::path url(const std::filesystem::path& home);

    // The file's exact contents for this record (no trailing line feed).
    std::string encoded() const;

    // Strict reading: a JSON object with "pid", "startTime", "port", "bundlePath"
    // and "appPid" of the right JSON type (integers written as integers, without a
    // fraction or exponent) and within their fields' ranges; "version" and "build"
    // may be missing or null, otherwise texts; other keys are ignored. None when any
    // of that fails.
    static std::optional<ServerRecord> decode(std::string_view text);

    // Replaces the file atomically (RunFile::write). Returns none on success, else a
    // finished sentence saying what failed, meant to follow "could not write <path>: ".
    std::optional<std::string> write(const std::filesystem::path& home) const;

    // The record in home's file; none when it is missing, unreadable, not a regular
    // file, larger than RunFile::maxBytes or does not decode. A FIFO in its place
    // does not block the reading (see RunFile::read).
    static std::optional<ServerRecord> read(const std::filesystem::path& home);

    // Deletes home's file; every failure (a missing file too) is ignored.
    static void remove(const std::filesystem::path& home) noexcept;
};

}  // namespace halcyra

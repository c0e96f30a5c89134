#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/platform/UserDefaults.h"

namespace halcyra {

// User defaults kept in one file holding one JSON object: keys verbatim, written
// sorted, values typed (bool, number, string, array, object).
//
// Reading: a lookup answers the file's value, then the registration domain (memory
// only). The file is re-read whenever its device, inode, size or modification time
// changed, so changes made by another process or by hand show on the next lookup.
// A missing file reads as empty. So does an unusable one: a file that cannot be read,
// is not a regular file (a FIFO is never waited on), holds more than maxFileBytes,
// is not a JSON object, or nests arrays and objects deeper than maxJsonDepth.
//
// Writing: set/remove take an advisory lock (flock on "<file>.lock"), re-read the
// file if it changed, apply only their own change and replace the file atomically
// (temporary file of mode 0600, fsync, rename, fsync of the folder). Missing folders
// are created with mode 0700. A file that read as unusable is first kept as
// "<file>.corrupt-<UTC yyyymmddThhmmssZ>[-n]"; when it cannot be kept, the write
// is refused. Removing a key the file does not hold writes nothing.
//
// Failure: set/remove return false when the change did not reach the file; the
// change still holds in this object's memory for the rest of the run (it is not
// retried by later writes). No method throws.
//
// Thread affinity: any thread. One mutex serialises the object's state; it is held
// only across file-system calls, including the wait for another process's lock.
class JsonUserDefaults final : public UserDefaults {
public:
    // Far more than any person's preferences; a larger file is not read.
    static constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;

    explicit JsonUserDefaults(std::filesystem::path file);
    ~JsonUserDefaults() override;
    JsonUserDefaults(const JsonUserDefaults&) = delete;
    JsonUserDefaults& operator=(const JsonUserDefaults&) = delete;

    std::optional<nlohmann::json> value(const std::string& key) const override;
    bool set(const std::string& key, nlohmann::json value) override;
    bool remove(const std::string& key) override;
    void registerDefaults(const nlohmann::json& defaults) override;

    const std::filesystem::path& path() const { return file_; }

private:
    enum class DiskState { unknown, missing, readable, unusable };

    struct FileStamp {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = 0;
        std::int64_t mtimeNs = 0;
        bool operator==(const FileStamp&) const = default;
    };

    void refreshLocked() const;
    void loadLocked() const;
    void forgetDiskLocked(DiskState state) const;
    void pinLocked(int fd, const FileStamp& stamp) const;
    bool persistLocked(const std::string& key, const std::optional<nlohmann::json>& change);

    const std::filesystem::path file_;
    const std::filesystem::path lockFile_;

    mutable std::mutex mutex_;
    // What the file held when last read or written by us (an object; empty unless
    // diskState_ is readable).
    mutable nlohmann::json disk_ = nlohmann::json::object();
    mutable DiskState diskState_ = DiskState::unknown;
    mutable std::optional<FileStamp> stamp_;
    // The file stamp_ describes, kept open so that its inode number cannot be
    // reused by a later file while we compare against it.
    mutable int pinnedFd_ = -1;
    // Changes that could not be written: a value, or none for a removal.
    std::map<std::string, std::optional<nlohmann::json>> unsaved_;
    nlohmann::json registered_ = nlohmann::json::object();
};

// $XDG_CONFIG_HOME/halcyra/defaults.json when XDG_CONFIG_HOME is an absolute path,
// else $HOME/.config/halcyra/defaults.json, with HOME taken from the environment or,
// when unset or empty, from the current user's passwd entry. Reads the environment
// on every call; any thread (as long as nobody changes the environment meanwhile).
std::filesystem::path defaultUserDefaultsPath();

}  // namespace halcyra

#include "core/supervision/ServerRecord.h"

#include "core/base/FdIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/PrettyJson.h"

namespace halcyra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* fileName = "web-server.json";

std::string reasonFor(int error) {
    return std::generic_category().message(error);
}

// Integers only: JSON texts such as 12.0 or 1e3 are numbers but not integers, and a
// value outside T's range is as unreadable as one of the wrong type.
template <typename T>
std::optional<T> integerValue(const json& value) {
    if (value.type() == json::value_t::number_unsigned) {
        const auto number = value.get<std::uint64_t>();
        if (std::in_range<T>(number)) {
            return static_cast<T>(number);
        }
    } else if (value.type() == json::value_t::number_integer) {
        const auto number = value.get<std::int64_t>();
        if (std::in_range<T>(number)) {
            return static_cast<T>(number);
        }
    }
    return std::nullopt;
}

// Missing and null both read as none; any other non-text value spoils the record.
bool optionalText(const json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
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
    int create(const fs::path& folder) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::path candidate =
                folder / ("." + std::string(fileName) + "." + std::to_string(::getpid()) + "." +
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

fs::path ServerRecord::url(const fs::path& home) {
    return home / "run" / fileName;
}

std::string ServerRecord::encoded() const {
    json object = {
        {"appPid", appPid}, {"bundlePath", bundlePath}, {"pid", pid},
        {"port", port},     {"startTime", startTime},
    };
    if (version) {
        object["version"] = *version;
    }
    if (build) {
        object["build"] = *build;
    }
    return prettyJson(object);
}

std::optional<ServerRecord> ServerRecord::decode(std::string_view text) {
    const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        return std::nullopt;
    }

    const auto field = [&](const char* key) -> const json* {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const json* pid = field("pid");
    const json* startTime = field("startTime");
    const json* port = field("port");
    const json* bundlePath = field("bundlePath");
    const json* appPid = field("appPid");
    if (!pid || !startTime || !port || !bundlePath || !appPid || !bundlePath->is_string()) {
        return std::nullopt;
    }

    ServerRecord record;
    const auto pidValue = integerValue<std::int32_t>(*pid);
    const auto startTimeValue = integerValue<std::uint64_t>(*startTime);
    const auto portValue = integerValue<int>(*port);
    const auto appPidValue = integerValue<std::int32_t>(*appPid);
    if (!pidValue || !startTimeValue || !portValue || !appPidValue) {
        return std::nullopt;
    }
    record.pid = *pidValue;
    record.startTime = *startTimeValue;
    record.port = *portValue;
    record.bundlePath = bundlePath->get<std::string>();
    record.appPid = *appPidValue;
    if (!optionalText(object, "version", record.version) ||
        !optionalText(object, "build", record.build)) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::string> ServerRecord::write(const fs::path& home) const {
    const fs::path folder = home / "run";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return "The folder " + folder.string() + " could not be created (" + ec.message() + ").";
    }

    TemporaryFile temporary;
    if (const int error = temporary.create(folder)) {
        return "A temporary file could not be created in " + folder.string() + " (" +
               reasonFor(error) + ").";
    }
    if (!writeAll(temporary.fd(), encoded())) {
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
    const fs::path target = url(home);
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

std::optional<ServerRecord> ServerRecord::read(const fs::path& home) {
    std::ifstream in(url(home), std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return decode(contents.str());
}

void ServerRecord::remove(const fs::path& home) noexcept {
    try {
        ::unlink(url(home).c_str());
    } catch (...) {
        // Building the path can throw only on allocation failure; removal is best effort.
    }
}

}  // namespace halcyra

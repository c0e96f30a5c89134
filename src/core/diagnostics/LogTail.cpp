#include "core/diagnostics/LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "core/base/FdIo.h"
#include "core/base/UniqueFd.h"
#include "core/base/Utf8.h"

namespace halcyra {
namespace {

// The last `maxBytes` bytes of one file; none when it cannot be opened or its
// size cannot be learnt. A failing read gives empty bytes rather than none, so
// that an unreadable log still counts as present.
std::optional<std::string> tail(const std::filesystem::path& file, std::int64_t maxBytes) {
    if (maxBytes <= 0) return std::nullopt;
    // Non-blocking so that a FIFO in the log's place cannot hold the open up; only
    // a regular file is read, since a device (a link to /dev/zero, say) has no end
    // to read up to.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    const off_t size = ::lseek(fd.get(), 0, SEEK_END);
    if (size < 0) return std::nullopt;
    const off_t start = size > maxBytes ? size - static_cast<off_t>(maxBytes) : 0;
    // A failing seek leaves the handle where it stands: reading on from there
    // still yields the file's end, only without the start of the window.
    (void)::lseek(fd.get(), start, SEEK_SET);
    return readAll(fd.get()).value_or(std::string());
}

}  // namespace

std::optional<std::string> LogTail::read(const std::filesystem::path& log, std::int64_t maxBytes) {
    if (maxBytes <= 0) return std::nullopt;
    std::filesystem::path predecessor = log;
    predecessor += ".1";

    const std::optional<std::string> current = tail(log, maxBytes);
    std::string data = current.value_or(std::string());
    const auto wanted = static_cast<std::uint64_t>(maxBytes);
    if (data.size() < wanted) {
        if (auto previous = tail(predecessor, maxBytes - static_cast<std::int64_t>(data.size()))) {
            previous->append(data);
            data = std::move(*previous);
        }
    }
    if (!current && data.empty()) return std::nullopt;

    std::string_view bytes = data;
    if (bytes.size() >= wanted) {
        // The window began wherever the byte count put it, most likely inside a
        // line; a reader is better served by starting at the next whole one.
        if (const auto feed = bytes.find('\n'); feed != std::string_view::npos) {
            bytes.remove_prefix(feed + 1);
        }
    }
    return repairUtf8(bytes);
}

}  // namespace halcyra

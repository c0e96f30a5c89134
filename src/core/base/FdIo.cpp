#include "core/base/FdIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halcyra {

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> readAll(int fd) {
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> readAll(int fd, std::size_t maxBytes) {
    std::string contents;
    char buffer[64 * 1024];
    for (;;) {
        // One byte past the limit is enough to know that the limit was passed.
        const std::size_t room = maxBytes - contents.size();
        const std::size_t wanted = room < sizeof buffer ? room + 1 : sizeof buffer;
        const ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return contents;
        contents.append(buffer, static_cast<std::size_t>(got));
        if (contents.size() > maxBytes) return std::nullopt;
    }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto contents = readAll(fd);
    ::close(fd);
    return contents;
}

}  // namespace halcyra

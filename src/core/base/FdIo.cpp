/*
 * Moves whole buffers through POSIX descriptors by looping until the data or the file ends. The
 * path-based readers open a descriptor and hand it to one of the two readAll overloads. Failures
 * come back as false or an empty optional, so an empty file, which gives an empty string, stays
 * distinct from a failed read.
 */
#include "core/base/FdIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base/UniqueFd.h"

namespace halcyra {

// A short write drops only the accepted bytes: if 4 of 10 are taken, the next call offers the
// other 6. Empty data succeeds without a call.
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
            // What was read before the error is dropped, so a caller never mistakes a partial text
            // for the whole.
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
        // Contents never exceed maxBytes here, so `room` cannot wrap; comparing before adding 1
        // avoids overflow for a huge limit. With maxBytes 100 the first read asks for 101: a
        // 100-byte file then gets a 1-byte read that finds the end, while a 101st byte means
        // refusal.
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

std::optional<std::string> readRegularFile(const std::filesystem::path& path,
                                           std::size_t maxBytes) {
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat facts {};
    // Checks the open descriptor, not the path, so the file examined is the one read even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(facts.st_size) > maxBytes) return std::nullopt;
    // The size is only a hint: the file may grow while it is read.
    return readAll(fd.get(), maxBytes);
}

}  // namespace halcyra

/*
 * Builds a multipart request body on disk around one file. Fields collect in memory through add,
 * and write joins them with the file's part head into one string, then streams the file after it
 * and ends with the closing boundary. The file's size is checked by the copy itself: too few bytes
 * stop the loop, and one extra read finds too many. Each failure leaves write as an exception,
 * with whatever was already written still in the destination.
 */
#include "core/menu/MultipartForm.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "core/base/FdIo.h"
#include "core/base/UniqueFd.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLineBreak = "\r\n";

// The error number comes in as an argument, so it is captured before the string building here can
// change errno.
[[noreturn]] void fail(const char* verb, const fs::path& path, int error) {
    throw std::runtime_error(std::string("Could not ") + verb + " " + path.string() + ": " +
                             std::generic_category().message(error) + ".");
}

[[noreturn]] void changed(const std::string& fileName) {
    throw std::runtime_error(fileName +
                             " changed while it was being read; upload it again once it is "
                             "complete.");
}

}  // namespace

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::contentType() const {
    return "multipart/form-data; boundary=" + boundary_;
}

void MultipartForm::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

std::string MultipartForm::quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The pair is consumed together by the extra increment: "a\r\nb" gives "a_b", whereas
        // "a\n\rb" gives "a__b".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            result += '_';
            ++i;
        } else if (c == '"' || c == '\\' || c == '\r' || c == '\n') {
            result += '_';
        } else {
            result += c;
        }
    }
    return result;
}

void MultipartForm::write(const fs::path& file, std::uint64_t fileBytes,
                          const std::string& fileField, const std::string& fileName,
                          const fs::path& destination) const {
    std::string head;
    for (const auto& [name, value] : fields_) {
        head += "--" + boundary_;
        head += kLineBreak;
        head += "Content-Disposition: form-data; name=\"" + quoted(name) + "\"";
        head += kLineBreak;
        head += kLineBreak;
        head += value;
        head += kLineBreak;
    }
    head += "--" + boundary_;
    head += kLineBreak;
    head += "Content-Disposition: form-data; name=\"" + quoted(fileField) + "\"; filename=\"" +
            quoted(fileName) + "\"";
    head += kLineBreak;
    head += "Content-Type: application/octet-stream";
    head += kLineBreak;
    head += kLineBreak;

    // The source is opened first: a file that cannot be read leaves the destination
    // alone.
    const UniqueFd source(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) fail("read", file, errno);
    // O_TRUNC empties an existing destination at once, so it must not be the source file itself.
    // Mode 0600 applies only when the file is created; an existing one keeps its permissions.
    const UniqueFd target(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!target) fail("write", destination, errno);
    if (!writeAll(target.get(), head)) fail("write", destination, errno);

    // Only the checked size is copied: a file still being written would otherwise
    // go out at whatever size it reached, past any limit checked before.
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunkBytes);
    // Reads may return less than asked, so the remainder falls by what actually arrived. With full
    // reads, 2,500,000 bytes go as 1,048,576, 1,048,576 and 402,848; zero skips the loop.
    for (std::uint64_t left = fileBytes; left > 0;) {
        const ssize_t got =
            ::read(source.get(), buffer.get(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(left, chunkBytes)));
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("read", file, errno);
        }
        // End of file with bytes still owed means the source is shorter than fileBytes.
        if (got == 0) changed(fileName);
        if (!writeAll(target.get(),
                      std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
            fail("write", destination, errno);
        }
        left -= static_cast<std::uint64_t>(got);
    }
    // A byte beyond the checked size means the file grew meanwhile: what was copied
    // is not the whole build.
    for (;;) {
        char beyond = 0;
        const ssize_t got = ::read(source.get(), &beyond, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("read", file, errno);
        if (got > 0) changed(fileName);
        break;
    }

    // The leading line break belongs to the delimiter, not to the file's content.
    const std::string closing =
        std::string(kLineBreak) + "--" + boundary_ + "--" + std::string(kLineBreak);
    if (!writeAll(target.get(), closing)) fail("write", destination, errno);
}

}  // namespace halcyra

#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra {

// A multipart/form-data request body (RFC 7578) of plain fields and one file,
// written to a file so that a large build never has to be held in memory.
//
// The body, byte for byte: each field as "--BOUNDARY\r\nContent-Disposition:
// form-data; name=\"NAME\"\r\n\r\nVALUE\r\n", in the order added; then the file's
// part head "--BOUNDARY\r\nContent-Disposition: form-data; name=\"FIELD\";
// filename=\"FILENAME\"\r\nContent-Type: application/octet-stream\r\n\r\n", the
// file's bytes, and "\r\n--BOUNDARY--\r\n". Names are written through `quoted`;
// values go unchanged.
//
// Thread affinity: none; a value is used by one thread at a time. `write` is
// blocking file work, meant for the blocking pool.
class MultipartForm {
public:
    explicit MultipartForm(std::string boundary);

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=" + the boundary.
    std::string contentType() const;

    // A plain field; fields are written in the order they were added.
    void add(std::string name, std::string value);

    // Writes the whole body to `destination` (created or replaced), the file's bytes
    // copied in chunks of at most `chunkBytes`. `fileBytes` is the file's size as
    // the caller checked it: exactly that many bytes are copied, never more, and a
    // file that turns out shorter or longer (one still being written) fails with
    // "FILENAME changed while it was being read; …". Throws std::runtime_error whose
    // what() is a finished sentence naming the file and the system's reason.
    void write(const std::filesystem::path& file, std::uint64_t fileBytes,
               const std::string& fileField, const std::string& fileName,
               const std::filesystem::path& destination) const;

    // `text` made safe inside a quoted header parameter: every quotation mark,
    // backslash, CR and LF becomes "_", a CR LF pair a single "_". Servers disagree
    // on escapes there, so nothing is escaped, only replaced.
    static std::string quoted(std::string_view text);

    static constexpr std::size_t chunkBytes = 1'048'576;

private:
    std::string boundary_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace halcyra

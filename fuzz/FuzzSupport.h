#pragma once

// What the fuzz targets share: a check that stops the run with the broken rule, the
// input as text, and a scratch folder of the process's own for targets that read
// files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

// A rule every input must keep; a broken one is a finding, reported like a crash.
#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__, \
                         __LINE__);                                                       \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace halcyra::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at its first NUL byte into two texts (the second empty without one).
inline std::pair<std::string_view, std::string_view> twoTexts(std::string_view input) {
    const auto cut = input.find('\0');
    if (cut == std::string_view::npos) return {input, {}};
    return {input.substr(0, cut), input.substr(cut + 1)};
}

// A folder of this process's own under the temporary folder, emptied on each call;
// it goes when the process ends normally.
inline std::filesystem::path freshScratch() {
    struct Root {
        std::filesystem::path path;
        ~Root() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Root root{[] {
        const char* tmp = std::getenv("TMPDIR");
        return std::filesystem::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
               ("halcyra-fuzz-" + std::to_string(::getpid()));
    }()};
    std::error_code ignored;
    std::filesystem::remove_all(root.path, ignored);
    std::filesystem::create_directories(root.path / "work");
    return root.path / "work";
}

inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace halcyra::fuzz

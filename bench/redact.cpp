// Writes a file's text with its secrets redacted to standard output, as it would go
// into a diagnostics archive: for checking real logs by eye and timing one redaction.
// Usage: redact FILE

#include <cstdio>
#include <exception>
#include <string>

#include "core/diagnostics/DiagnosticsRedactor.h"

namespace {

// Reads to the end, so pipes and /dev/stdin work as well as files.
bool readAll(const char* path, std::string& out) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return false;
    }
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        out.append(buffer, got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: redact FILE\n");
        return 2;
    }
    try {
        std::string text;
        if (!readAll(argv[1], text)) {
            std::perror(argv[1]);
            return 1;
        }
        const std::string redacted = halcyra::DiagnosticsRedactor::redact(text);
        if (std::fwrite(redacted.data(), 1, redacted.size(), stdout) != redacted.size() ||
            std::fflush(stdout) != 0) {
            std::fprintf(stderr, "redact: cannot write the output\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "redact: %s\n", e.what());
        return 1;
    }
    return 0;
}

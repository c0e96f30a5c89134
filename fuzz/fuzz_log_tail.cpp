// A log's tail for the diagnostics archive, from any two files (the log and its
// predecessor, cut from the input at its first NUL; the first two bytes give the size
// asked for): the tail is well-formed text of bounded size, or none when nothing may
// be read.
#include <filesystem>

#include "FuzzSupport.h"
#include "core/base/Utf8.h"
#include "core/diagnostics/LogTail.h"

using namespace halcyra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::int64_t wanted = static_cast<std::int64_t>(data[0] | (data[1] << 8)) - 64;
    const auto [older, newer] = fuzz::twoTexts(fuzz::text(data + 2, size - 2));
    const fs::path scratch = fuzz::freshScratch();
    const fs::path log = scratch / "app.log";
    fuzz::writeFile(log.string() + ".1", older);
    const bool logExists = size % 3 != 0;  // sometimes only the predecessor
    if (logExists) fuzz::writeFile(log, newer);
    const auto tail = LogTail::read(log, wanted);
    if (wanted <= 0) {
        FUZZ_CHECK(!tail.has_value());
        return 0;
    }
    // Without the log, an empty predecessor counts as no log at all.
    FUZZ_CHECK(tail.has_value() == (logExists || !older.empty()));
    if (!tail) return 0;
    FUZZ_CHECK(isValidUtf8(*tail));
    // Each byte read becomes at most the three of U+FFFD.
    FUZZ_CHECK(tail->size() <= 3 * static_cast<std::size_t>(wanted));
    return 0;
}

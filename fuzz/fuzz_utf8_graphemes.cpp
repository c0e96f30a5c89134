// Text repair and measuring, on any bytes: repair gives well-formed text, changes
// none and is final; counts, prefixes and the display cut keep their bounds.
#include <algorithm>

#include "FuzzSupport.h"
#include "core/base/Graphemes.h"
#include "core/base/Utf8.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const std::string repaired = repairUtf8(input);
    FUZZ_CHECK(isValidUtf8(repaired));
    FUZZ_CHECK(repairUtf8(repaired) == repaired);
    if (isValidUtf8(input)) FUZZ_CHECK(repaired == input);

    const std::size_t count = graphemeCount(input);
    FUZZ_CHECK(count <= input.size());
    FUZZ_CHECK(hasAtMostGraphemes(input, count));
    if (count > 0) FUZZ_CHECK(!hasAtMostGraphemes(input, count - 1));
    const std::size_t half = count / 2;
    const std::string_view prefix = graphemePrefix(input, half);
    FUZZ_CHECK(input.substr(0, prefix.size()) == prefix);
    FUZZ_CHECK(graphemeCount(prefix) == half);

    // The display cut, with limits taken from the input's length.
    const std::size_t characters = size % 64;
    const std::size_t bytes = 128 + size % 512;
    const std::string shown = cutForDisplay(repaired, characters, bytes);
    FUZZ_CHECK(shown.size() <= bytes);
    FUZZ_CHECK(isValidUtf8(shown));
    FUZZ_CHECK(graphemeCount(shown) <= characters);
    FUZZ_CHECK(cutForDisplay(shown, characters, bytes) == shown);
    (void)cutForDisplay(input, characters, bytes);
    return 0;
}

// The page's computed background colour, as any text: a colour that is read has
// every component within 0 to 1 and an alpha above 0.
#include <cmath>

#include "FuzzSupport.h"
#include "core/shell/CSSColor.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto colour = CSSColor::parse(fuzz::text(data, size));
    if (!colour) return 0;
    for (const double component : {colour->red, colour->green, colour->blue}) {
        FUZZ_CHECK(std::isfinite(component) && component >= 0 && component <= 1);
    }
    FUZZ_CHECK(std::isfinite(colour->alpha) && colour->alpha > 0 && colour->alpha <= 1);
    return 0;
}

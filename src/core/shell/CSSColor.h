#pragma once

#include <optional>
#include <string_view>

namespace halcyra {

// A colour read from CSS text: red, green, blue and alpha, each from 0 to 1.
// Equal when all four fields are equal. Value type; any thread.
struct CSSColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 0;

    // Reads the "rgb(...)" / "rgba(...)" text a computed style reports, in any
    // letter case and with blanks around it: three numbers from 0 to 255 separated by
    // commas, blanks or "/", and an optional alpha (a number or a percentage) that
    // must be above 0 and at most 1; without one, alpha is 1. Either name takes
    // either count. Anything else - another notation, percentages or units on the
    // colour numbers, a fully transparent colour - gives none.
    static std::optional<CSSColor> parse(std::string_view text);

    friend bool operator==(const CSSColor&, const CSSColor&) = default;
};

}  // namespace halcyra

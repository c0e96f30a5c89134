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

    // The relative luminance of red, green and blue as sRGB (WCAG 2): 0 for black,
    // 1 for white. Alpha plays no part.
    double relativeLuminance() const;

    // How far apart two colours are for reading (WCAG 2): from 1 (the same luminance)
    // to 21 (black and white), the same whichever comes first. Alpha plays no part:
    // compose a translucent colour over what is behind it first.
    static double contrastRatio(const CSSColor& a, const CSSColor& b);

    // The colour for text over `background`: black or white, opaque, whichever
    // contrasts more with it. That is at least 4.58 to 1 on any opaque background, so
    // text in it is readable on whatever colour a page chooses.
    static CSSColor textColorOn(const CSSColor& background);

    friend bool operator==(const CSSColor&, const CSSColor&) = default;
};

}  // namespace halcyra

/*
 * Checks a colour value type that reads the rgb() and rgba() texts of computed styles, measures
 * the contrast between two colours, and picks black or white text for a background. Parsing is
 * tested with one table of accepted texts and one of rejected texts, where a rejected text gives
 * an empty optional. The contrast tests start from known ratios, which the last test then relies
 * on when it sweeps a grid of backgrounds.
 */
#include "core/shell/CSSColor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace halcyra {
namespace {

std::string describe(const std::optional<CSSColor>& color) {
    if (!color) return "none";
    char text[128];
    // Seventeen significant digits tell any two different doubles apart, so comparing these texts
    // is as strict as comparing the values and gives a readable failure. The buffer is large
    // enough: four numbers of at most 24 characters and 8 of punctuation make 104.
    std::snprintf(text, sizeof text, "(%.17g, %.17g, %.17g, %.17g)", color->red, color->green,
                  color->blue, color->alpha);
    return text;
}

// Components as the byte values the page reports.
CSSColor bytes(double red, double green, double blue, double alpha = 1) {
    // Alpha is already a fraction and is not divided. The parser's results are compared to full
    // precision, so they must match this division to the last digit.
    return {.red = red / 255, .green = green / 255, .blue = blue / 255, .alpha = alpha};
}

TEST(CSSColor, ReadsTheNotationsAComputedStyleReports) {
    // Every row must parse. A few need working out: 1e2 is read as 100 and becomes 100/255, and
    // 2.5e1% is 25 percent, so alpha 0.25. The slash is just another separator, which makes "1/2
    // 3" three numbers and not a fraction.
    struct Case {
        const char* text;
        CSSColor want;
    } cases[] = {
        {"rgb(255, 255, 255)", {.red = 1, .green = 1, .blue = 1, .alpha = 1}},
        {"rgb(0, 0, 0)", {.red = 0, .green = 0, .blue = 0, .alpha = 1}},
        {"rgb(12, 34, 56)", bytes(12, 34, 56)},
        {"rgba(12,34,56,0.5)", bytes(12, 34, 56, 0.5)},
        {"rgba(12, 34, 56, 0.5)", bytes(12, 34, 56, 0.5)},
        {"rgb(12 34 56 / 0.5)", bytes(12, 34, 56, 0.5)},
        {"rgb(10 20 30 / 0.25)", bytes(10, 20, 30, 0.25)},
        {"rgba(10, 20, 30, 50%)", bytes(10, 20, 30, 0.5)},
        {"rgba(10, 20, 30, 100%)", bytes(10, 20, 30, 1)},
        {"rgba(10, 20, 30, 1)", bytes(10, 20, 30, 1)},
        {"rgba(10, 20, 30, 0.001)", bytes(10, 20, 30, 0.001)},
        // Either name takes either count.
        {"rgba(1, 2, 3)", bytes(1, 2, 3)},
        {"rgb(1, 2, 3, 0.75)", bytes(1, 2, 3, 0.75)},
        // Numbers as a standard conversion reads them.
        {"rgb(12.5, 0.25, 254.999)", bytes(12.5, 0.25, 254.999)},
        {"rgb(+1, 2, 3)", bytes(1, 2, 3)},
        {"rgb(1e2, .5, 5.)", bytes(100, 0.5, 5)},
        {"rgba(1, 2, 3, 5e-1)", bytes(1, 2, 3, 0.5)},
        {"rgba(1, 2, 3, 2.5e1%)", bytes(1, 2, 3, 0.25)},
        // Blanks at either end and any letter case.
        {"  RGB(1, 2, 3)  ", bytes(1, 2, 3)},
        {"\n\tRgBa(1, 2, 3, 0.5)\r\n", bytes(1, 2, 3, 0.5)},
        {"\u00a0rgb(1, 2, 3)\u2028", bytes(1, 2, 3)},
        // Separators are read loosely: blanks inside, repeated or mixed.
        {"rgb( 1 , 2 , 3 )", bytes(1, 2, 3)},
        {"rgb(1,,2,  3)", bytes(1, 2, 3)},
        {"rgb(1/2 3)", bytes(1, 2, 3)},
    };
    for (const auto& c : cases) {
        const auto got = CSSColor::parse(c.text);
        EXPECT_EQ(describe(got), describe(c.want)) << c.text;
    }
}

TEST(CSSColor, RejectsEveryOtherText) {
    // Fully transparent colours are refused, not returned with alpha 0. Several other rows are
    // texts that C's strtod would accept, so a plain conversion is not enough: nan, inf, the
    // hexadecimal 0x10, and 1e400, which overflows to infinity.
    for (const char* text : {
             // Transparent or out-of-range alpha.
             "rgba(0, 0, 0, 0)",
             "rgba(0, 0, 0, 0%)",
             "rgba(0, 0, 0, 0.0)",
             "rgba(0, 0, 0, -0)",
             "rgba(1, 2, 3, -0.5)",
             "rgba(1, 2, 3, 1.5)",
             "rgba(1, 2, 3, 101%)",
             "rgb(1, 2, 3, 4)",
             // Alpha that does not read as a number.
             "rgba(1, 2, 3, half)",
             "rgba(1, 2, 3, %)",
             "rgba(1, 2, 3, 50%%)",
             "rgba(1, 2, 3, 0.5px)",
             "rgba(1, 2, 3, nan)",
             "rgba(1, 2, 3, inf%)",
             // Colour numbers out of range, with units, or not numbers.
             "rgb(256, 0, 0)",
             "rgb(0, 0, 255.01)",
             "rgb(-1, 0, 0)",
             "rgb(10%, 0, 0)",
             "rgb(0, 10%, 0)",
             "rgb(1px, 2, 3)",
             "rgb(0x10, 0, 0)",
             "rgb(inf, 0, 0)",
             "rgb(nan, 0, 0)",
             "rgb(1e400, 0, 0)",
             "rgb(++1, 2, 3)",
             "rgb(+, 2, 3)",
             "rgb(1;2;3)",
             // Too few or too many pieces.
             "rgb(1, 2)",
             "rgb(1, 2, 3, 4, 5)",
             "rgb()",
             "rgb( , , )",
             // Other notations and names.
             "hsl(0, 0%, 0%)",
             "hsla(0, 0%, 0%, 1)",
             "#ffffff",
             "#fff",
             "white",
             "transparent",
             "color(srgb 1 0 0)",
             "oklch(0.5 0.1 30)",
             "rgbx(1, 2, 3)",
             "argb(1, 2, 3)",
             // Brackets and what surrounds them.
             "rgb (1, 2, 3)",
             "rgb\t(1, 2, 3)",
             "rgb(1, 2, 3",
             "rgb 1, 2, 3)",
             "rgb(1, 2, 3)x",
             "rgb(1, 2, 3))",
             "rgb((1, 2, 3))",
             "x rgb(1, 2, 3)",
             "",
             "   ",
             "(1, 2, 3)",
             "rgb(1, 2, 3)\xff",
         }) {
        EXPECT_EQ(describe(CSSColor::parse(text)), "none") << text;
    }
}

TEST(CSSColor, EqualWhenAllFourFieldsAreEqual) {
    // Each unequal colour below differs in exactly one field, so a comparison that forgot a field
    // would fail on its line.
    const CSSColor color{.red = 0.1, .green = 0.2, .blue = 0.3, .alpha = 0.4};
    EXPECT_EQ(color, (CSSColor{.red = 0.1, .green = 0.2, .blue = 0.3, .alpha = 0.4}));
    EXPECT_NE(color, (CSSColor{.red = 0.2, .green = 0.2, .blue = 0.3, .alpha = 0.4}));
    EXPECT_NE(color, (CSSColor{.red = 0.1, .green = 0.3, .blue = 0.3, .alpha = 0.4}));
    EXPECT_NE(color, (CSSColor{.red = 0.1, .green = 0.2, .blue = 0.4, .alpha = 0.4}));
    EXPECT_NE(color, (CSSColor{.red = 0.1, .green = 0.2, .blue = 0.3, .alpha = 0.5}));
}

TEST(CSSColor, ContrastRatiosMatchTheReadabilityFormula) {
    struct Case {
        CSSColor a;
        CSSColor b;
        double want;
    } cases[] = {
        {bytes(255, 255, 255), bytes(0, 0, 0), 21},
        {bytes(0, 0, 0), bytes(255, 255, 255), 21},
        {bytes(18, 52, 86), bytes(18, 52, 86), 1},
        // The usual reference pairs: mid greys just below and above 4.5 on white.
        {bytes(119, 119, 119), bytes(255, 255, 255), 4.4781},
        {bytes(118, 118, 118), bytes(255, 255, 255), 4.5422},
        {bytes(255, 0, 0), bytes(255, 255, 255), 3.9985},
        // Alpha plays no part.
        {bytes(0, 0, 0, 0.2), bytes(255, 255, 255), 21},
    };
    for (const auto& c : cases) {
        // The expected ratios are rounded to four decimals, hence the tolerance.
        EXPECT_NEAR(CSSColor::contrastRatio(c.a, c.b), c.want, 0.0005)
            << describe(c.a) << " against " << describe(c.b);
    }
}

TEST(CSSColor, TextColourIsReadableOnEveryBackground) {
    const CSSColor black = bytes(0, 0, 0);
    const CSSColor white = bytes(255, 255, 255);
    struct Case {
        CSSColor background;
        CSSColor want;
    } cases[] = {
        {bytes(255, 255, 255), black},
        {bytes(246, 247, 249), black},
        {bytes(0, 0, 0), white},
        {bytes(27, 30, 35), white},
        {bytes(0, 0, 255), white},
        {bytes(255, 255, 0), black},
        // Around the grey where black and white are equally far.
        {bytes(117, 117, 117), white},
        {bytes(119, 119, 119), black},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSSColor::textColorOn(c.background), c.want) << describe(c.background);
    }
    // Whatever a page paints, the text is readable on it.
    for (int red = 0; red <= 255; red += 5) {
        for (int green = 0; green <= 255; green += 5) {
            for (int blue = 0; blue <= 255; blue += 5) {
                const CSSColor background = bytes(red, green, blue);
                const CSSColor text = CSSColor::textColorOn(background);
                // ASSERT stops at the first bad colour, where EXPECT could report thousands.
                ASSERT_GE(CSSColor::contrastRatio(text, background), 4.5) << describe(background);
                ASSERT_EQ(text.alpha, 1) << describe(background);
            }
        }
    }
}

}  // namespace
}  // namespace halcyra

#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halcyra {

// The appearance the page uses. Coded as its raw value.
enum class PageTheme {
    system,  // "system", titled "System"
    light,   // "light", titled "Light"
    dark,    // "dark", titled "Dark"
};

// Every case, in the order the Appearance menu lists them.
inline constexpr std::array<PageTheme, 3> allPageThemes{PageTheme::system, PageTheme::light,
                                                        PageTheme::dark};

std::string_view rawValue(PageTheme theme);
// The menu title.
std::string_view title(PageTheme theme);
// The case with this raw value (exact, case-sensitive), none for any other text.
std::optional<PageTheme> pageThemeFromRawValue(std::string_view raw);

}  // namespace halcyra

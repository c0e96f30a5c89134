/*
 * Converts page themes to their coded values and menu titles, and coded values back to themes by
 * comparing with rawValue over allPageThemes.
 */
#include "core/menu/PageTheme.h"

namespace halcyra {

std::string_view rawValue(PageTheme theme) {
    switch (theme) {
        case PageTheme::system:
            return "system";
        case PageTheme::light:
            return "light";
        case PageTheme::dark:
            return "dark";
    }
    // Only a value outside the enumerators gets here; it reads as system.
    return "system";
}

std::string_view title(PageTheme theme) {
    switch (theme) {
        case PageTheme::system:
            return "System";
        case PageTheme::light:
            return "Light";
        case PageTheme::dark:
            return "Dark";
    }
    return "System";
}

// Titles do not match: "dark" is found, "Dark" is not.
std::optional<PageTheme> pageThemeFromRawValue(std::string_view raw) {
    for (const PageTheme theme : allPageThemes) {
        if (rawValue(theme) == raw) return theme;
    }
    return std::nullopt;
}

}  // namespace halcyra

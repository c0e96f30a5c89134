#include "core/shell/CSSColor.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace halcyra {
namespace {

// White space and line breaks in the Unicode sense: GLib's space test plus the
// vertical tab and NEXT LINE it leaves out.
bool isBlank(gunichar c) {
    return g_unichar_isspace(c) || c == 0x0B || c == 0x85;
}

// Assumes valid UTF-8.
std::string_view trimmed(std::string_view text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    while (begin < end && isBlank(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* last = g_utf8_prev_char(end);
        if (!isBlank(g_utf8_get_char(last))) break;
        end = last;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

// ASCII case folding is enough: no other character lower-cases into one that can
// take part in an accepted colour text.
std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
}

// A whole piece as a finite decimal number with an optional sign. Locale-free on
// purpose: the GTK application runs under the person's locale, where "0.5" might
// not read as a number. Hexadecimal, "inf" and "nan" are no CSS numbers.
std::optional<double> number(std::string_view piece) {
    if (piece.size() > 1 && piece.front() == '+' && piece[1] != '-' && piece[1] != '+') {
        piece.remove_prefix(1);
    }
    double value = 0;
    const char* end = piece.data() + piece.size();
    const auto [ptr, ec] = std::from_chars(piece.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::vector<std::string_view> pieces(std::string_view inner) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= inner.size()) {
        const std::size_t stop = std::min(inner.find_first_of(", /", start), inner.size());
        if (stop > start) out.push_back(inner.substr(start, stop - start));
        start = stop + 1;
    }
    return out;
}

}  // namespace

std::optional<CSSColor> CSSColor::parse(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::nullopt;
    }
    const std::string lowered = asciiLower(trimmed(text));
    const std::string_view css = lowered;

    const std::size_t open = css.find('(');
    if (open == std::string_view::npos || !css.ends_with(')')) return std::nullopt;
    const std::string_view name = css.substr(0, open);
    if (name != "rgb" && name != "rgba") return std::nullopt;

    const auto parts = pieces(css.substr(open + 1, css.size() - open - 2));
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;

    double rgb[3];
    for (int i = 0; i < 3; ++i) {
        const auto value = number(parts[i]);
        if (!value || *value < 0 || *value > 255) return std::nullopt;
        rgb[i] = *value / 255;
    }

    double alpha = 1;
    if (parts.size() == 4) {
        std::string_view piece = parts[3];
        const bool percent = piece.ends_with('%');
        if (percent) piece.remove_suffix(1);
        const auto value = number(piece);
        if (!value) return std::nullopt;
        alpha = percent ? *value / 100 : *value;
        // A fully transparent colour says the page paints nothing, so there is no
        // colour to take over.
        if (!(alpha > 0 && alpha <= 1)) return std::nullopt;
    }
    return CSSColor{.red = rgb[0], .green = rgb[1], .blue = rgb[2], .alpha = alpha};
}

double CSSColor::relativeLuminance() const {
    const auto linear = [](double channel) {
        channel = std::clamp(channel, 0.0, 1.0);
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

double CSSColor::contrastRatio(const CSSColor& a, const CSSColor& b) {
    const double first = a.relativeLuminance();
    const double second = b.relativeLuminance();
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

CSSColor CSSColor::textColorOn(const CSSColor& background) {
    const CSSColor black{.red = 0, .green = 0, .blue = 0, .alpha = 1};
    const CSSColor white{.red = 1, .green = 1, .blue = 1, .alpha = 1};
    // The worst background, a grey of luminance 0.179, still gives 4.58 either way.
    return contrastRatio(background, black) >= contrastRatio(background, white) ? black : white;
}

}  // namespace halcyra

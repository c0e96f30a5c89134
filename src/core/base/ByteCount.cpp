#include "core/base/ByteCount.h"

#include <cstddef>
#include <iterator>

namespace halcyra {
namespace {

struct Unit {
    const char* name;
    std::uint64_t bytes;
    int fractionDigits;
};

constexpr Unit kUnits[] = {
    {"KB", 1'000ULL, 0},
    {"MB", 1'000'000ULL, 1},
    {"GB", 1'000'000'000ULL, 2},
    {"TB", 1'000'000'000'000ULL, 2},
};

std::uint64_t powerOfTen(int exponent) {
    std::uint64_t value = 1;
    for (int i = 0; i < exponent; ++i) value *= 10;
    return value;
}

}  // namespace

std::string formatFileSize(std::int64_t bytes) {
    if (bytes <= 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";

    // Whole numbers only: a count of the unit's last shown digit, rounded half up.
    // Unsigned, so that adding half a step to the largest count cannot overflow.
    const auto count = static_cast<std::uint64_t>(bytes);
    for (std::size_t u = 0; u < std::size(kUnits); ++u) {
        const Unit& unit = kUnits[u];
        const std::uint64_t scale = powerOfTen(unit.fractionDigits);
        const std::uint64_t step = unit.bytes / scale;
        const std::uint64_t steps = (count + step / 2) / step;
        if (steps >= 1000 * scale && u + 1 < std::size(kUnits)) continue;

        std::string text = std::to_string(steps / scale);
        std::string fraction = std::to_string(steps % scale + scale).substr(1);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        if (!fraction.empty()) text += "." + fraction;
        return text + " " + unit.name;
    }
    return {};  // Unreachable: the last unit takes every count.
}

}  // namespace halcyra

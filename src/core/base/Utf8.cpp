#include "core/base/Utf8.h"

#include <cstdint>
#include <cstring>

namespace halcyra {
namespace {

// Length of the well-formed UTF-8 sequence at the start of [p, p + n), or 0 when it
// is ill-formed; then `bad` receives the length of its maximal subpart, the unit the
// Unicode standard recommends replacing by one U+FFFD.
std::size_t wellFormedLength(const unsigned char* p, std::size_t n, std::size_t& bad) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return 1;
    }
    std::size_t trailing = 0;
    // The first trailing byte's range is narrower for some leads: that is what rules
    // out overlong forms, surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead == 0xE0) {
        trailing = 2;
        low = 0xA0;
    } else if (lead == 0xED) {
        trailing = 2;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        trailing = 2;
    } else if (lead == 0xF0) {
        trailing = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trailing = 3;
    } else if (lead == 0xF4) {
        trailing = 3;
        high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= trailing; ++i) {
        if (i >= n || p[i] < low || p[i] > high) {
            bad = i;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return trailing + 1;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    std::size_t bad = 0;
    while (left > 0) {
        // Logs are mostly ASCII: eight bytes without a high bit are eight whole
        // characters, checked at once.
        std::uint64_t eight = 0;
        while (left >= sizeof eight) {
            std::memcpy(&eight, p, sizeof eight);
            if ((eight & 0x8080808080808080ULL) != 0) {
                break;
            }
            p += sizeof eight;
            left -= sizeof eight;
        }
        if (left == 0) {
            break;
        }
        const std::size_t length = wellFormedLength(p, left, bad);
        if (length == 0) {
            return false;
        }
        p += length;
        left -= length;
    }
    return true;
}

void appendRepairedUtf8(std::string& out, std::string_view text) {
    if (isValidUtf8(text)) {
        out += text;
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    std::size_t bad = 0;
    while (left > 0) {
        std::size_t length = wellFormedLength(p, left, bad);
        if (length > 0) {
            out.append(reinterpret_cast<const char*>(p), length);
        } else {
            out += "\xEF\xBF\xBD";
            length = bad;
        }
        p += length;
        left -= length;
    }
}

std::string repairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendRepairedUtf8(out, text);
    return out;
}

}  // namespace halcyra

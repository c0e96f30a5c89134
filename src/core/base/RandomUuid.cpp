/*
 * Sixteen random bytes become a UUID: six bits are overwritten with the version and variant marks,
 * 122 stay random, and the result is printed as hex digits with dashes.
 */
#include "core/base/RandomUuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>

namespace halcyra {
namespace {

std::array<std::uint8_t, 16> randomBytes() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // May deliver fewer bytes than asked or be interrupted by a signal; either way the loop
        // asks again for just the rest.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // A kernel without getrandom: the library's device reads the same pool.
            std::random_device device;
            for (; filled < bytes.size(); ++filled) {
                bytes[filled] = static_cast<std::uint8_t>(device());
            }
        }
    }
    return bytes;
}

}  // namespace

std::string randomUuid() {
    auto bytes = randomBytes();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Keeps the low six bits: 0xE5 becomes 0xA5, so this digit is 8, 9, A or B.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace halcyra

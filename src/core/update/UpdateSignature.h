#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// The check that a downloaded update is the one its publisher signed: an Ed25519
// signature over the archive's bytes, made with the key whose public half the
// running build carries.
//
// No instances and no state. Thread affinity: any thread; `verify` reads the whole
// file and belongs on the blocking pool.
class UpdateSignature {
public:
    UpdateSignature() = delete;

    static constexpr std::size_t publicKeySize = 32;
    static constexpr std::size_t signatureSize = 64;
    // Ed25519 signs a message in one pass, so the file is read into memory whole;
    // nothing larger is ever accepted as an update.
    static constexpr std::int64_t maxFileSize = std::int64_t{1} << 30;

    // True only when `signatureBase64` decodes to 64 bytes, `publicKeyBase64` to 32,
    // `file` is a regular file of at most maxFileSize bytes that can be read whole,
    // and the signature is valid for its bytes under that key. False for anything
    // else, including keys OpenSSL refuses. Never throws.
    static bool verify(std::string_view publicKeyBase64, std::string_view signatureBase64,
                       const std::filesystem::path& file) noexcept;

    // The bytes of standard, padded base64 text (RFC 4648 section 4), or none. Strict:
    // the alphabet "A-Za-z0-9+/" only, "=" only as one or two final characters, a
    // length that is a multiple of four, and no set bits below the last whole byte,
    // so every byte string has exactly one accepted spelling. Whitespace, line breaks
    // and the URL-safe alphabet are refused.
    static std::optional<std::string> decodeBase64(std::string_view text);
};

}  // namespace halcyra

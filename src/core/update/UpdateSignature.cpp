#include "core/update/UpdateSignature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/base/UniqueFd.h"

namespace halcyra {
namespace {

constexpr std::array<int, 256> base64Values() {
    std::array<int, 256> values{};
    values.fill(-1);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return values;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// OpenSSL queues its reasons per thread. A refused key or signature leaves them
// behind on a pool thread, where the next TLS transfer (libcurl uses the same
// library) could report them as its own.
struct OpenSslErrorsCleared {
    OpenSslErrorsCleared() = default;
    OpenSslErrorsCleared(const OpenSslErrorsCleared&) = delete;
    OpenSslErrorsCleared& operator=(const OpenSslErrorsCleared&) = delete;
    ~OpenSslErrorsCleared() { ERR_clear_error(); }
};

// The whole regular file, or none. The size is taken from the open descriptor and
// the read must end exactly there, so a file that changes while it is read is
// refused rather than checked in part.
std::optional<std::vector<unsigned char>> readWhole(const std::filesystem::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat facts {};
    if (!fd || ::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) return std::nullopt;
    if (facts.st_size < 0 || facts.st_size > UpdateSignature::maxFileSize) return std::nullopt;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(facts.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    unsigned char extra = 0;
    for (;;) {
        const ssize_t got = ::read(fd.get(), &extra, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 0) return std::nullopt;
        break;
    }
    return bytes;
}

}  // namespace

std::optional<std::string> UpdateSignature::decodeBase64(std::string_view text) {
    static constexpr auto values = base64Values();
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // A padded second-to-last character with an unpadded last one ("ab=c") is caught
    // below: "=" has no value.
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = values[static_cast<unsigned char>(text[i])];
        if (value < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    // What is left over must be padding bits, all zero: otherwise two texts would
    // name the same signature.
    if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

bool UpdateSignature::verify(std::string_view publicKeyBase64, std::string_view signatureBase64,
                             const std::filesystem::path& file) noexcept {
    try {
        const auto key = decodeBase64(publicKeyBase64);
        const auto signature = decodeBase64(signatureBase64);
        if (!key || key->size() != publicKeySize || !signature ||
            signature->size() != signatureSize) {
            return false;
        }
        const auto message = readWhole(file);
        if (!message) return false;

        const OpenSslErrorsCleared cleared;

        const std::unique_ptr<EVP_PKEY, PkeyFree> publicKey(EVP_PKEY_new_raw_public_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
            key->size()));
        if (!publicKey) return false;
        const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
        if (!context) return false;
        // Ed25519 hashes internally: no digest is named, and the message goes in one call.
        if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
            return false;
        }
        return EVP_DigestVerify(context.get(),
                                reinterpret_cast<const unsigned char*>(signature->data()),
                                signature->size(), message->data(), message->size()) == 1;
    } catch (...) {
        // Out of memory for the file's bytes: an update that cannot be checked is
        // not installed.
        return false;
    }
}

}  // namespace halcyra

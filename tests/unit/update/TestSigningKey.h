#pragma once

// A fresh Ed25519 key pair for tests of update signatures, made and used with
// OpenSSL directly so that the product's own decoding is checked against the
// library's encoding, never against itself.

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace halcyra::test {

inline std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

class TestSigningKey {
public:
    TestSigningKey() {
        const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
            EVP_PKEY_keygen(context.get(), &made) != 1) {
            throw std::runtime_error("no Ed25519 key for the test");
        }
        key_.reset(made);
    }

    // Standard base64 of the 32-byte raw public key.
    std::string publicKeyBase64() const {
        std::string raw(32, '\0');
        std::size_t length = raw.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                        &length) != 1) {
            throw std::runtime_error("the test key has no raw public key");
        }
        raw.resize(length);
        return base64(raw);
    }

    // The 64-byte signature of `bytes`, raw.
    std::string sign(const std::string& bytes) const {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              &EVP_MD_CTX_free);
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        if (!context ||
            EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) != 1) {
            throw std::runtime_error("the test key cannot sign");
        }
        signature.resize(length);
        return signature;
    }

    // Standard base64 of the signature of the file's bytes.
    std::string signFile(const std::filesystem::path& file) const {
        return base64(sign(readFile(file)));
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace halcyra::test

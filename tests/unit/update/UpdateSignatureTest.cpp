#include "core/update/UpdateSignature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/CaseNames.h"
#include "support/TempDir.h"
#include "unit/update/TestSigningKey.h"

namespace halcyra {
namespace {

using test::caseName;
using test::PrintTo;

const std::string kArchive = std::string("PK\x03\x04", 4) + "an update's bytes\n" +
                             std::string(1000, '\x7f') + std::string(3, '\0');

class UpdateSignatureTest : public ::testing::Test {
protected:
    UpdateSignatureTest() { test::writeFile(file_, kArchive); }

    test::TempDir dir_;
    std::filesystem::path file_ = dir_ / "Halcyra-1.4.0.zip";
    test::TestSigningKey key_;
};

TEST_F(UpdateSignatureTest, AcceptsTheSignatureOfTheFilesBytes) {
    EXPECT_TRUE(UpdateSignature::verify(key_.publicKeyBase64(), key_.signFile(file_), file_));
}

TEST_F(UpdateSignatureTest, AcceptsAnEmptyFileSignedAsEmpty) {
    test::writeFile(file_, "");
    EXPECT_TRUE(UpdateSignature::verify(key_.publicKeyBase64(), key_.signFile(file_), file_));
}

// What each case changes before verifying; the rest stays the good key, signature
// and file.
struct Tamper {
    std::string key;
    std::string signature;
    std::filesystem::path file;
};

struct RefusalCase {
    const char* name;
    std::function<void(Tamper&, const test::TestSigningKey&)> change;
};

class SignatureRefusal : public UpdateSignatureTest,
                         public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SignatureRefusal, Fails) {
    Tamper tamper{key_.publicKeyBase64(), key_.signFile(file_), file_};
    ASSERT_TRUE(UpdateSignature::verify(tamper.key, tamper.signature, tamper.file));
    GetParam().change(tamper, key_);
    EXPECT_FALSE(UpdateSignature::verify(tamper.key, tamper.signature, tamper.file));
}

std::string flippedByte(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    UpdateSignature, SignatureRefusal,
    ::testing::Values(
        RefusalCase{"ChangedByteInTheFile",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        test::writeFile(tamper.file, flippedByte(kArchive, 500));
                    }},
        RefusalCase{"OneByteMoreInTheFile",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        test::writeFile(tamper.file, kArchive + "!");
                    }},
        RefusalCase{"ChangedByteInTheSignature",
                    [](Tamper& tamper, const test::TestSigningKey& key) {
                        tamper.signature = test::base64(flippedByte(key.sign(kArchive), 10));
                    }},
        RefusalCase{"AnotherKeysSignature",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        tamper.signature = test::TestSigningKey().sign(kArchive);
                        tamper.signature = test::base64(tamper.signature);
                    }},
        RefusalCase{"AnotherPublicKey",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        tamper.key = test::TestSigningKey().publicKeyBase64();
                    }},
        RefusalCase{"ShortKey",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        tamper.key =
                            test::base64(UpdateSignature::decodeBase64(tamper.key)->substr(0, 31));
                    }},
        RefusalCase{"LongKey",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        tamper.key = test::base64(*UpdateSignature::decodeBase64(tamper.key) + "x");
                    }},
        RefusalCase{"ShortSignature",
                    [](Tamper& tamper, const test::TestSigningKey& key) {
                        tamper.signature = test::base64(key.sign(kArchive).substr(0, 63));
                    }},
        RefusalCase{"SignatureWithATrailingLineBreak",
                    [](Tamper& tamper, const test::TestSigningKey&) { tamper.signature += "\n"; }},
        RefusalCase{"SignatureWithoutPadding",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        while (tamper.signature.back() == '=') tamper.signature.pop_back();
                    }},
        RefusalCase{"KeyInTheUrlSafeAlphabet",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        // "-" stands for "+" in the URL-safe alphabet only.
                        tamper.key[0] = '-';
                    }},
        RefusalCase{"MissingFile",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        tamper.file = tamper.file.parent_path() / "absent.zip";
                    }},
        RefusalCase{"FolderInsteadOfFile",
                    [](Tamper& tamper, const test::TestSigningKey&) {
                        tamper.file = tamper.file.parent_path();
                    }}),
    caseName<RefusalCase>);

struct DecodeCase {
    const char* name;
    const char* text;
    std::optional<std::string> bytes;
};

class StrictBase64 : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(StrictBase64, DecodesOnlyCanonicalPaddedText) {
    EXPECT_EQ(UpdateSignature::decodeBase64(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateSignature, StrictBase64,
    ::testing::Values(DecodeCase{"Empty", "", ""}, DecodeCase{"TwoPads", "Zg==", "f"},
                      DecodeCase{"OnePad", "Zm8=", "fo"}, DecodeCase{"NoPad", "Zm9v", "foo"},
                      DecodeCase{"WholeAlphabetEnds", "+/+/", std::string("\xfb\xff\xbf", 3)},
                      DecodeCase{"MissingPadding", "Zg", std::nullopt},
                      DecodeCase{"LeftoverBitsSet", "Zh==", std::nullopt},
                      DecodeCase{"ThreePads", "Z===", std::nullopt},
                      DecodeCase{"PadInTheMiddleOfAGroup", "Zg=a", std::nullopt},
                      DecodeCase{"PaddedGroupFollowedByMore", "Zg==Zg==", std::nullopt},
                      DecodeCase{"LineBreak", "Zm9v\n", std::nullopt},
                      DecodeCase{"InnerSpace", "Zm 9v", std::nullopt},
                      DecodeCase{"UrlSafeAlphabet", "-_-_", std::nullopt}),
    caseName<DecodeCase>);

}  // namespace
}  // namespace halcyra

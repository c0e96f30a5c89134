/*
 * Checks the multipart/form-data body that a form writes to disk for an upload, byte for byte. The
 * fixture's helper writes a form and a source file into a body file in a temporary folder and
 * reads it back, turning a thrown failure into text so that both outcomes compare as strings. Text
 * fields come first, in the order they were added, then the file, then the closing boundary.
 * Separate parameterised cases cover how names are made fit for a quoted header parameter.
 */
#include "core/menu/MultipartForm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/CaseNames.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

using test::caseName;
using test::PrintTo;
using ::testing::MatchesRegex;

// GoogleTest builds a new fixture object for each test, so each has its own temporary folder and
// no body or source file carries over from one test to the next.
class MultipartFormTest : public ::testing::Test {
protected:
    // Writes the form's body for `file` (with its present size, or `fileBytes`) and
    // returns it, or the failure's sentence prefixed with "failed: ".
    std::string body(const MultipartForm& form, const std::filesystem::path& file,
                     const std::string& fileName,
                     std::optional<std::uint64_t> fileBytes = std::nullopt) {
        // The error_code overload keeps a missing file from throwing here. On error file_size
        // returns the largest value of its type, so 0 is passed instead and write itself gets to
        // report what is wrong with the file.
        std::error_code error;
        const std::uint64_t size = std::filesystem::file_size(file, error);
        try {
            form.write(file, fileBytes.value_or(error ? 0 : size), "file", fileName, destination());
        } catch (const std::runtime_error& failure) {
            return std::string("failed: ") + failure.what();
        }
        return test::readFile(destination());
    }

    // One fixed path, so a second call of body() within a test overwrites the result of the first.
    std::filesystem::path destination() const { return dir_ / "body"; }

    test::TempDir dir_{"halcyra-multipart-"};
};

TEST_F(MultipartFormTest, BodyIsLaidOutByteForByte) {
    // Bytes a careless copy would change: a NUL, a lone CR, a CR LF and a quote.
    const char raw[] = "PK\x03\x04\0\r\n\"x\"\rend";
    // The explicit length keeps the NUL inside the data; building from the pointer alone would
    // stop after four bytes. Subtracting 1 drops the literal's own terminator, which leaves 14
    // bytes.
    const std::string bytes(raw, sizeof raw - 1);
    test::writeFile(dir_ / "Shop.ipa", bytes);
    MultipartForm form("B0undary");
    form.add("target_id", "t-42");
    // The same kinds of character are treated differently by place: the quote in the field name
    // becomes an underscore, while quotes and line breaks in the value go out unchanged.
    form.add("note\"x", "two\r\nlines \"as they are\"");

    EXPECT_EQ(form.boundary(), "B0undary");
    EXPECT_EQ(form.contentType(), "multipart/form-data; boundary=B0undary");
    EXPECT_EQ(body(form, dir_ / "Shop.ipa", "Shop.ipa"),
              "--B0undary\r\n"
              "Content-Disposition: form-data; name=\"target_id\"\r\n"
              "\r\n"
              "t-42\r\n"
              "--B0undary\r\n"
              "Content-Disposition: form-data; name=\"note_x\"\r\n"
              "\r\n"
              "two\r\nlines \"as they are\"\r\n"
              "--B0undary\r\n"
              "Content-Disposition: form-data; name=\"file\"; filename=\"Shop.ipa\"\r\n"
              "Content-Type: application/octet-stream\r\n"
              "\r\n" +
                  bytes +
                  "\r\n"
                  "--B0undary--\r\n");
}

// Name and content both hold quotes and a CR LF. In the name each quote becomes one underscore and
// the CR LF pair becomes one as well, so two stand between "best" and "build".
TEST_F(MultipartFormTest, AFileNameIsQuotedButTheFileIsNot) {
    const std::string bytes = "say \"hi\"\\\r\n";
    test::writeFile(dir_ / "build", bytes);
    const MultipartForm form("b");
    const std::string written = body(form, dir_ / "build", "my \"best\"\r\nbuild.apk");
    EXPECT_EQ(written,
              "--b\r\nContent-Disposition: form-data; name=\"file\"; "
              "filename=\"my _best__build.apk\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                  bytes + "\r\n--b--\r\n");
}

TEST_F(MultipartFormTest, AFileLargerThanOneChunkIsCopiedWhole) {
    std::string bytes;
    // Two and a half chunks make the copy loop run over full chunks and then a partial one.
    bytes.reserve(MultipartForm::chunkBytes * 5 / 2);
    for (std::size_t i = 0; bytes.size() < MultipartForm::chunkBytes * 5 / 2; ++i) {
        // The pattern repeats every 251 bytes, a prime, so a chunk that is lost, doubled or out of
        // place shows up unless the chunk size is a multiple of 251.
        bytes += static_cast<char>((i * 7919) % 251);
    }
    test::writeFile(dir_ / "big.aab", bytes);
    const MultipartForm form("b");
    const std::string head =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.aab\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both multi-chunk strings.
    EXPECT_TRUE(body(form, dir_ / "big.aab", "big.aab") == head + bytes + "\r\n--b--\r\n");
}

TEST_F(MultipartFormTest, WritingReplacesAnEarlierBody) {
    // The old body is longer than the new one, so leftover bytes would show at the end if the file
    // were not truncated.
    test::writeFile(destination(), std::string(4096, 'x'));
    test::writeFile(dir_ / "a.zip", "abc");
    const MultipartForm form("b");
    EXPECT_EQ(body(form, dir_ / "a.zip", "a.zip"),
              "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\nabc\r\n--b--\r\n");
}

TEST_F(MultipartFormTest, FailuresAreSentencesNamingTheFile) {
    test::writeFile(dir_ / "a.zip", "abc");
    const MultipartForm form("b");
    EXPECT_THAT(body(form, dir_ / "missing.ipa", "missing.ipa"),
                MatchesRegex("failed: Could not read .*/missing\\.ipa: No such file or "
                             "directory\\."));
    // A folder opens, but cannot be read.
    EXPECT_THAT(body(form, dir_.path(), "folder"),
                MatchesRegex("failed: Could not read .*: Is a directory\\."));
    // Calls write directly, because body() always uses a destination whose folder exists. The
    // missing parent folder must give an error and not be created.
    try {
        form.write(dir_ / "a.zip", 3, "file", "a.zip", dir_ / "no-folder/body");
        ADD_FAILURE() << "the body was written";
    } catch (const std::runtime_error& failure) {
        EXPECT_THAT(failure.what(), MatchesRegex("Could not write .*/no-folder/body: No such "
                                                 "file or directory\\."));
    }
}

// The size the caller checked is all that is ever copied: a file that grew since
// (still being written, say) or shrank fails instead of going out whole or cut.
TEST_F(MultipartFormTest, OnlyTheCheckedSizeIsCopiedAndAChangedFileFails) {
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < MultipartForm::chunkBytes * 3 / 2; ++i) {
        bytes += static_cast<char>(i % 241);
    }
    test::writeFile(dir_ / "Shop.ipa", bytes);
    const MultipartForm form("b");
    const std::string changed =
        "failed: Shop.ipa changed while it was being read; upload it again once it is "
        "complete.";
    // The file stays the same and the checked size varies instead. A checked size one below the
    // real one stands for a file that grew by a byte, and one above it for a file that shrank.
    const struct {
        const char* name;
        std::uint64_t checked;
        std::string outcome;
    } cases[] = {
        {"grewByOneByte", bytes.size() - 1, changed},
        {"grewBeyondAChunk", MultipartForm::chunkBytes / 2, changed},
        {"shrank", bytes.size() + 1, changed},
        {"asChecked", bytes.size(),
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Shop.ipa\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
             bytes + "\r\n--b--\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(body(form, dir_ / "Shop.ipa", "Shop.ipa", c.checked) == c.outcome);
        // Whatever happened, no more than the checked size reached the body.
        EXPECT_LE(std::filesystem::file_size(destination()), c.checked + 200);
    }
}

struct QuotingCase {
    const char* name;
    std::string text;
    std::string quoted;
};

class Quoting : public ::testing::TestWithParam<QuotingCase> {};

// In a header parameter a raw quote would close the value, a backslash would escape the next
// character, and a line break would end the header line.
TEST_P(Quoting, ReplacesWhatCouldEndTheParameter) {
    EXPECT_EQ(MultipartForm::quoted(GetParam().text), GetParam().quoted);
}

// CR LF counts as one character only in that order, matched from left to right. In CR CR LF the
// first CR stands alone and the rest is a pair, giving two underscores; LF CR is no pair and gives
// two as well. The case names become part of the test names, so they must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    MultipartForm, Quoting,
    ::testing::Values(
        QuotingCase{"Plain", "Shop.app.zip", "Shop.app.zip"}, QuotingCase{"Empty", "", ""},
        QuotingCase{"QuotationMark", "a\"b", "a_b"}, QuotingCase{"Backslash", "a\\b", "a_b"},
        QuotingCase{"CarriageReturn", "a\rb", "a_b"}, QuotingCase{"LineFeed", "a\nb", "a_b"},
        QuotingCase{"CrLfIsOneCharacter", "a\r\nb", "a_b"},
        QuotingCase{"LfCrIsTwo", "a\n\rb", "a__b"}, QuotingCase{"CrCrLf", "\r\r\n", "__"},
        QuotingCase{"EveryOneInARow", "\"\\\r\n\n", "____"},
        QuotingCase{"Utf8Unchanged", "Café ☕ 🚀.ipa", "Café ☕ 🚀.ipa"},
        QuotingCase{"OtherPunctuationUnchanged", "a'b;c=d/e%f", "a'b;c=d/e%f"}),
    caseName<QuotingCase>);

}  // namespace
}  // namespace halcyra

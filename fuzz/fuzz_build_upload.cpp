// The page's answer to the targets request (JSON) and a chosen file's name (after the
// first NUL), as any bytes: targets, labels and the platforms path keep what the
// dialogs and the window rely on, matching agrees with the file's kinds, and the
// multipart body declares the name on one line with the file's bytes unchanged.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <variant>

#include "FuzzSupport.h"
#include "core/base/Graphemes.h"
#include "core/base/Utf8.h"
#include "core/menu/BuildFile.h"
#include "core/menu/BuildTarget.h"
#include "core/menu/MultipartForm.h"

using namespace halcyra;
namespace fs = std::filesystem;

namespace {

// Both limits are needed: one grapheme can carry a long run of combining marks, so a text within
// its character count can still be large in bytes. The encoding is checked before the graphemes
// are counted.
void checkShown(const std::string& text, std::size_t characters, std::size_t bytes) {
    FUZZ_CHECK(text.size() <= bytes);
    FUZZ_CHECK(isValidUtf8(text));
    FUZZ_CHECK(graphemeCount(text) <= characters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [answerText, fileName] = fuzz::twoTexts(fuzz::text(data, size));
    std::optional<nlohmann::json> answer;
    // With exceptions turned off, a syntax error comes back as a discarded value. The answer then
    // stays empty, so an input starting with NUL, whose answer text is empty, tests the list
    // without any JSON.
    if (auto parsed = nlohmann::json::parse(answerText, nullptr, false); !parsed.is_discarded()) {
        answer = std::move(parsed);
    }
    const BuildTarget::List list = BuildTarget::list(answer);
    for (const auto& target : list.targets) {
        checkShown(target.label, BuildTarget::maxLabelLength, BuildTarget::maxLabelBytes);
    }
    if (list.platformsPath) {
        const std::string& path = *list.platformsPath;
        FUZZ_CHECK(!path.empty() && path.front() == '/');
        // A second slash or backslash would let a URL resolver take what follows as a host, as in
        // "//host/x". The size test comes first so that "/" alone passes without reading path[1].
        FUZZ_CHECK(path.size() == 1 || (path[1] != '/' && path[1] != '\\'));
    }
    if (list.error) {
        // An error excludes the other results: a list that reports one must carry neither targets
        // nor a path.
        FUZZ_CHECK(list.targets.empty() && !list.platformsPath);
        checkShown(*list.error, BuildTarget::maxErrorLength, BuildTarget::maxErrorBytes);
    }

    const auto kinds = BuildFile::kinds(fileName);
    const BuildFile::Match match = BuildFile::match(fileName, list.targets);
    const auto fits = [&](const BuildTarget& target) {
        return std::find(kinds.begin(), kinds.end(), target.kind) != kinds.end();
    };
    // The kind of result must agree with a separate count of fitting targets: none means that no
    // listed target fits, while one or several must hold only fitting ones.
    if (const auto* none = std::get_if<NoBuildTarget>(&match)) {
        FUZZ_CHECK(none->kinds == kinds);
        FUZZ_CHECK(std::none_of(list.targets.begin(), list.targets.end(), fits));
    } else if (const auto* one = std::get_if<BuildTarget>(&match)) {
        FUZZ_CHECK(fits(*one));
    } else {
        const auto& several = std::get<SeveralBuildTargets>(match).targets;
        FUZZ_CHECK(several.size() >= 2 && std::all_of(several.begin(), several.end(), fits));
    }
    const auto allowed = BuildFile::allowedExtensions(kinds);
    FUZZ_CHECK(std::is_sorted(allowed.begin(), allowed.end()));

    const std::string quoted = MultipartForm::quoted(fileName);
    // A raw quote would end the filename parameter early, and a CR or LF would end the header
    // line, letting a file's name add headers of its own.
    FUZZ_CHECK(quoted.find_first_of("\"\\\r\n") == std::string::npos);
    const fs::path scratch = fuzz::freshScratch();
    const std::string bytes(answerText);
    // The stream closes when writeFile returns, so the bytes are on file before the form reads
    // them and match the size passed below.
    fuzz::writeFile(scratch / "build", bytes);
    MultipartForm form("b");
    form.add("target_id", "t");
    form.write(scratch / "build", bytes.size(), "file", std::string(fileName), scratch / "body");
    const std::string head =
        "--b\r\nContent-Disposition: form-data; name=\"target_id\"\r\n\r\nt\r\n--b\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"" +
        quoted + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::string body;
    {
        std::ifstream in(scratch / "body", std::ios::binary);
        body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The whole body is compared, so a lost, added or altered byte fails. For the contents "hi" it
    // must end in "hi", CRLF, "--b--", CRLF.
    FUZZ_CHECK(body == head + bytes + "\r\n--b--\r\n");
    return 0;
}

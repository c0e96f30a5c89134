#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/Url.h"

namespace halcyra {

// The addresses and texts that lead from the application to help and support:
// the help page, the support address, an issue report's subject, body and mail
// link, and where the acknowledgements are. The help and support addresses are
// fixed at build time (the CMake cache variables HALCYRA_HELP_URL and
// HALCYRA_SUPPORT_EMAIL). No instances and no state; no input or output beyond
// the existence test it is handed. Any thread.
class HelpLinks {
public:
    HelpLinks() = delete;

    // The product's help page, an https address.
    static const Url& help();
    // The product's support e-mail address.
    static std::string_view supportAddress();

    // "Halcyra <version>: ", left open for the person's own summary.
    static std::string reportSubject(std::string_view appVersion);

    // The report's body: three headings to fill in, then the line naming the
    // version (with the build in parentheses when there is one) and the system
    // version, e.g. "Halcyra 1.4.0 (212), Linux 6.1.0". With an attachment name,
    // a closing paragraph asks the person to attach that file. An empty build or
    // attachment name counts as none.
    static std::string reportBody(std::string_view appVersion,
                                  std::optional<std::string_view> build,
                                  std::string_view systemVersion,
                                  std::optional<std::string_view> attachment);

    // A "mailto:" link to the support address whose "subject" and "body" (in that
    // order) carry reportSubject() and reportBody() percent-encoded, so that a mail
    // program receives each whole, line feeds included.
    static Url reportIssue(std::string_view appVersion, std::optional<std::string_view> build,
                           std::string_view systemVersion,
                           std::optional<std::string_view> attachment);

    // Where the acknowledgements may be, relative to the resources folder, in the
    // order they are looked for: the notices file, the folder of licences, a
    // notices file at the top.
    static constexpr std::array<std::string_view, 3> acknowledgementCandidates{
        "licenses/THIRD_PARTY_NOTICES.md", "licenses", "THIRD_PARTY_NOTICES.md"};

    using FileExists = std::function<bool(const std::filesystem::path&)>;
    // True when a file or folder is at the path (symbolic links followed).
    static bool fileExists(const std::filesystem::path& path);

    // The first candidate under `resources` (the application's resources folder,
    // `Paths::resources`) that `exists` finds, or none. Stops at the first hit.
    static std::optional<std::filesystem::path> acknowledgements(
        const std::filesystem::path& resources, const FileExists& exists = &HelpLinks::fileExists);
};

}  // namespace halcyra

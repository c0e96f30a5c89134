#include "core/shell/HelpLinks.h"

#include <glib.h>

#include <memory>
#include <system_error>

#if !defined(HALCYRA_HELP_URL) || !defined(HALCYRA_SUPPORT_EMAIL)
#error "HALCYRA_HELP_URL and HALCYRA_SUPPORT_EMAIL come from the build (src/core/CMakeLists.txt)"
#endif

namespace halcyra {
namespace {

constexpr std::string_view helpAddress = HALCYRA_HELP_URL;
constexpr std::string_view supportMailbox = HALCYRA_SUPPORT_EMAIL;

constexpr bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool isDomain(std::string_view text) {
    if (text.empty() || !isAsciiAlnum(text.front()) || !isAsciiAlnum(text.back())) return false;
    for (const char c : text) {
        if (!isAsciiAlnum(c) && c != '.' && c != '-') return false;
    }
    return true;
}

// A deliberately narrow https address: a plain host name, an optional port, and a
// path, query and fragment without percent escapes. Anything in it is an address
// `Url` accepts as written, so the help link can never fail to form at run time.
constexpr bool isPlainHttpsAddress(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (!text.starts_with(scheme)) return false;
    text.remove_prefix(scheme.size());
    const std::size_t hostEnd = text.find_first_of(":/?#");
    if (!isDomain(text.substr(0, hostEnd))) return false;
    if (hostEnd == std::string_view::npos) return true;
    text.remove_prefix(hostEnd);
    if (text.front() == ':') {
        std::size_t digits = 1;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        if (digits == 1 || digits > 6) return false;
        text.remove_prefix(digits);
    }
    constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/?";
    bool inFragment = false;
    for (const char c : text) {
        if (c == '#' && !inFragment) {
            inFragment = true;
        } else if (!isAsciiAlnum(c) && allowed.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// A plain e-mail address: a dot-atom of the usual characters, "@", a host name.
// Such an address is also a valid "mailto:" path needing no escapes.
constexpr bool isPlainMailbox(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view local = text.substr(0, at);
    if (local.front() == '.' || local.back() == '.') return false;
    for (const char c : local) {
        if (!isAsciiAlnum(c) && std::string_view("._+-").find(c) == std::string_view::npos) {
            return false;
        }
    }
    return isDomain(text.substr(at + 1));
}

static_assert(isPlainHttpsAddress(helpAddress),
              "HALCYRA_HELP_URL must be an https address with a plain host name");
static_assert(isPlainMailbox(supportMailbox),
              "HALCYRA_SUPPORT_EMAIL must be a plain e-mail address such as support@example.org");

std::optional<std::string_view> nonEmpty(std::optional<std::string_view> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// Everything but RFC 3986's unreserved characters is escaped, byte by byte of the
// UTF-8 text: "&", "=", "+", "#" and line feeds then cannot end or alter a value
// on its way into a mail program.
std::string queryValue(std::string_view text) {
    std::unique_ptr<char, decltype(&g_free)> escaped(
        g_uri_escape_bytes(reinterpret_cast<const guint8*>(text.data()), text.size(), nullptr),
        &g_free);
    return escaped.get();
}

}  // namespace

const Url& HelpLinks::help() {
    // Cannot fail: the address was checked against a subset of `Url`'s grammar when
    // this file was compiled.
    static const Url address = Url::parse(helpAddress).value();
    return address;
}

std::string_view HelpLinks::supportAddress() {
    return supportMailbox;
}

std::string HelpLinks::reportSubject(std::string_view appVersion) {
    return "Halcyra " + std::string(appVersion) + ": ";
}

std::string HelpLinks::reportBody(std::string_view appVersion,
                                  std::optional<std::string_view> build,
                                  std::string_view systemVersion,
                                  std::optional<std::string_view> attachment) {
    // An empty revision or file name would only leave "()" or a dangling "attach :"
    // behind for the person to puzzle over.
    build = nonEmpty(build);
    attachment = nonEmpty(attachment);

    std::string version(appVersion);
    if (build) version += " (" + std::string(*build) + ")";

    std::string body =
        "What happened:\n\n\nWhat you expected:\n\n\nSteps to see it:\n1. \n\nHalcyra " + version +
        ", Linux " + std::string(systemVersion) + "\n";
    if (attachment) {
        body += "\nPlease attach " + std::string(*attachment) +
                ": Halcyra saved it and showed it in the file manager.\n";
    }
    return body;
}

Url HelpLinks::reportIssue(std::string_view appVersion, std::optional<std::string_view> build,
                           std::string_view systemVersion,
                           std::optional<std::string_view> attachment) {
    const std::string mailbox(supportMailbox);
    const std::string link =
        "mailto:" + mailbox + "?subject=" + queryValue(reportSubject(appVersion)) +
        "&body=" + queryValue(reportBody(appVersion, build, systemVersion, attachment));
    if (auto url = Url::parse(link)) return *std::move(url);
    // A mail with the right recipient is still worth opening when the texts cannot
    // travel with it. The bare link parses: the mailbox was checked at compile time.
    return Url::parse("mailto:" + mailbox).value();
}

bool HelpLinks::fileExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::optional<std::filesystem::path> HelpLinks::acknowledgements(
    const std::filesystem::path& resources, const FileExists& exists) {
    for (const std::string_view candidate : acknowledgementCandidates) {
        auto path = resources / candidate;
        if (exists(path)) return path;
    }
    return std::nullopt;
}

}  // namespace halcyra

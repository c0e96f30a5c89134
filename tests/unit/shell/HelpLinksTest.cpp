/*
 * Checks the links and texts behind a help menu: the help address, the subject and body of a
 * problem report, the mail link that carries them, and the search for the acknowledgements. The
 * subject and body are first compared with literal texts. The mail link test then builds its
 * expectations from those same functions, so what it adds is whether the texts survive encoding.
 * The acknowledgements are looked up once in real folders and once through a callback that records
 * which paths were asked for.
 */
#include "core/shell/HelpLinks.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// Every expected body starts with these headings, so the person's own words come before the
// version line.
const std::string headings =
    "What happened:\n\n\nWhat you expected:\n\n\nSteps to see it:\n1. \n\n";

TEST(HelpLinks, HelpIsAnHttpsAddress) {
    const Url& help = HelpLinks::help();
    EXPECT_EQ(help.scheme(), "https");
    EXPECT_FALSE(help.host().empty());
}

TEST(HelpLinks, SubjectIsLeftOpenForASummary) {
    EXPECT_EQ(HelpLinks::reportSubject("1.4.0"), "Halcyra 1.4.0: ");
    EXPECT_EQ(HelpLinks::reportSubject("dev"), "Halcyra dev: ");
}

TEST(HelpLinks, BodyNamesVersionBuildAndSystemThenAsksForTheAttachment) {
    struct Case {
        const char* name;
        // Empty optionals and empty strings are both tried, and both must leave their part out.
        std::optional<std::string_view> build;
        std::optional<std::string_view> attachment;
        std::string expected;
    };
    // The leading line break puts a blank line between the version line and this request.
    const std::string attach =
        "\nPlease attach Halcyra Report.zip: Halcyra saved it and showed it in the file "
        "manager.\n";
    const std::vector<Case> cases{
        {"version alone", std::nullopt, std::nullopt, headings + "Halcyra 1.4.0, Linux 6.1.0\n"},
        {"with a build", "212", std::nullopt, headings + "Halcyra 1.4.0 (212), Linux 6.1.0\n"},
        {"with an attachment", std::nullopt, "Halcyra Report.zip",
         headings + "Halcyra 1.4.0, Linux 6.1.0\n" + attach},
        {"with both", "212", "Halcyra Report.zip",
         headings + "Halcyra 1.4.0 (212), Linux 6.1.0\n" + attach},
        // Empty texts would leave "()" or "attach :" in the mail.
        {"empty build and attachment", "", "", headings + "Halcyra 1.4.0, Linux 6.1.0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HelpLinks::reportBody("1.4.0", c.build, "6.1.0", c.attachment), c.expected);
    }
}

struct MailLink {
    std::string scheme;
    std::string path;
    std::string rawQuery;
    // A vector of pairs keeps order and duplicates. A map would hide a second body parameter that
    // slipped in through a badly escaped value.
    std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
};

// Taken apart with GLib's parser and unescaper rather than anything of ours.
MailLink parseMailLink(const Url& link) {
    MailLink parts;
    GError* error = nullptr;
    // The ENCODED flag leaves percent escapes in the query. They must stay until it has been split
    // at "&", or an escaped "&" inside a value would look like a separator.
    GUri* uri = g_uri_parse(link.absoluteString().c_str(), G_URI_FLAGS_ENCODED, &error);
    EXPECT_NE(uri, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    // The failure is already recorded, so the caller gets empty parts and its own comparisons fail
    // without touching a null pointer.
    if (uri == nullptr) return parts;
    // These strings belong to the GUri, so they are copied before it is released. The query may be
    // null, which the path and scheme of a parsed address are not.
    parts.scheme = g_uri_get_scheme(uri);
    parts.path = g_uri_get_path(uri);
    if (const char* query = g_uri_get_query(uri)) parts.rawQuery = query;
    g_uri_unref(uri);

    gchar** pairs = g_strsplit(parts.rawQuery.c_str(), "&", -1);
    for (gchar** pair = pairs; *pair != nullptr; ++pair) {
        const std::string text = *pair;
        const auto equals = text.find('=');
        EXPECT_NE(equals, std::string::npos) << text;
        // If "=" is missing, npos + 1 wraps to 0 and the whole piece is taken as the value, so
        // substr does not throw. A malformed escape gives null, which is recorded above and stored
        // as an empty text below.
        gchar* value = g_uri_unescape_string(text.substr(equals + 1).c_str(), nullptr);
        EXPECT_NE(value, nullptr) << text;
        parts.params.emplace_back(text.substr(0, equals), value ? value : "");
        g_free(value);
    }
    g_strfreev(pairs);
    return parts;
}

TEST(HelpLinks, MailLinkCarriesSubjectAndBodyWhole) {
    struct Case {
        const char* name;
        std::string version;
        std::optional<std::string_view> build;
        std::string system;
        std::optional<std::string_view> attachment;
    };
    // In the last row a raw "&" would start a second body, "#" would end the query, and "%20"
    // would be decoded into a blank that was never in the text.
    const std::vector<Case> cases{
        {"plain", "1.4.0", std::nullopt, "6.1.0", std::nullopt},
        {"build and attachment", "1.4.0", "212", "6.1.0", "Halcyra Report 2026-03-01.zip"},
        // Characters that would end, split or rewrite a query value if left as they are.
        {"query syntax in the values", "1.4.0&body=x", "a+b=c#d", "6.1%20.0?",
         "r\u00e9sum\u00e9 & notes;.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Url link = HelpLinks::reportIssue(c.version, c.build, c.system, c.attachment);
        const MailLink parts = parseMailLink(link);
        EXPECT_EQ(parts.scheme, "mailto");
        EXPECT_EQ(parts.path, HelpLinks::supportAddress());
        const std::vector<std::pair<std::string, std::string>> expected{
            {"subject", HelpLinks::reportSubject(c.version)},
            {"body", HelpLinks::reportBody(c.version, c.build, c.system, c.attachment)},
        };
        // Exactly two parameters, subject before body, each equal to the original text after a
        // single decoding.
        EXPECT_EQ(parts.params, expected);
        // Mail programs differ on "+" and raw line breaks; neither may appear.
        EXPECT_EQ(parts.rawQuery.find_first_of("+ \n"), std::string::npos) << parts.rawQuery;
    }
}

TEST(HelpLinks, AcknowledgementsAreTheFirstCandidateThatExists) {
    struct Case {
        const char* name;
        std::vector<const char*> files;    // created with contents
        std::vector<const char*> folders;  // created empty
        // Relative to the resources folder; empty when nothing should be found.
        std::optional<const char*> found;
    };
    const std::vector<Case> cases{
        {"notices in the licences folder and at the top",
         {"licenses/THIRD_PARTY_NOTICES.md", "THIRD_PARTY_NOTICES.md"},
         {},
         "licenses/THIRD_PARTY_NOTICES.md"},
        {"a licences folder without the notices",
         {"licenses/MIT.txt", "THIRD_PARTY_NOTICES.md"},
         {},
         "licenses"},
        {"an empty licences folder", {}, {"licenses"}, "licenses"},
        {"notices at the top only", {"THIRD_PARTY_NOTICES.md"}, {}, "THIRD_PARTY_NOTICES.md"},
        {"nothing", {"README.txt"}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir resources;
        // Rows with a file under licenses do not list that folder, so writeFile has to create it
        // on the way.
        for (const char* file : c.files) test::writeFile(resources / file, "notices\n");
        for (const char* folder : c.folders) fs::create_directories(resources / folder);
        const auto found = HelpLinks::acknowledgements(resources.path());
        if (c.found) {
            EXPECT_EQ(found, resources / *c.found);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
    // A resources folder that does not exist must give an empty result, not an exception.
    EXPECT_EQ(HelpLinks::acknowledgements("/nonexistent/halcyra-resources"), std::nullopt);
}

TEST(HelpLinks, AcknowledgementsLookupStopsAtTheFirstHit) {
    const fs::path resources = "/opt/Halcyra.app/Contents/Resources";
    // Nothing here has to exist, because the callback below answers in place of the file system.
    for (const auto& [hit, asked] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"licenses/THIRD_PARTY_NOTICES.md", {"licenses/THIRD_PARTY_NOTICES.md"}},
             {"licenses", {"licenses/THIRD_PARTY_NOTICES.md", "licenses"}},
             {"THIRD_PARTY_NOTICES.md",
              {"licenses/THIRD_PARTY_NOTICES.md", "licenses", "THIRD_PARTY_NOTICES.md"}},
             {"", {"licenses/THIRD_PARTY_NOTICES.md", "licenses", "THIRD_PARTY_NOTICES.md"}},
         }) {
        SCOPED_TRACE(hit);
        std::vector<std::string> seen;
        // Records each question relative to resources, so the test sees the order of the search
        // and where it stops. An empty hit stands for nothing being there: the callback then
        // answers no every time, and all three candidates must be asked.
        const auto found = HelpLinks::acknowledgements(resources, [&](const fs::path& path) {
            seen.push_back(path.lexically_relative(resources).string());
            return path == resources / hit && !hit.empty();
        });
        EXPECT_EQ(seen, asked);
        EXPECT_EQ(found.has_value(), !hit.empty());
    }
}

}  // namespace
}  // namespace halcyra

/*
 * Runs tables of cases through locale spelling, naming, comparison and choice, with a trace on
 * each row so that a failure tells which one broke. Rows that depend on the environment pass their
 * own map through a FakeProcessEnvironment, so the LANG or LC_ALL of the machine running the tests
 * has no say. DictationLocale is checked beside Locale where the two must agree: its tag equals
 * languageTag, and its name differs from localizedName just where there is no localized name.
 */
#include "core/dictation/Locale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/dictation/DictationLocale.h"
#include "core/platform/testing/FakeProcessEnvironment.h"

namespace halcyra {
namespace {

using testing::FakeProcessEnvironment;

// Separator and letter case are both normalised, so EN-us and en_us give en-US, while a script
// keeps its capital as in zh-Hant-TW. A variant such as 1996 stays as it is, but POSIX turns into
// the Unicode extension u-va-posix.
TEST(Locale, TagsFollowBcp47WhicheverSpellingTheIdentifierUses) {
    struct Case {
        const char* identifier;
        const char* tag;
    } cases[] = {
        {"en_US", "en-US"},
        {"en-US", "en-US"},
        {"EN-us", "en-US"},
        {"en_us", "en-US"},
        {"de", "de"},
        {"zh_Hant_TW", "zh-Hant-TW"},
        {"zh-Hant-TW", "zh-Hant-TW"},
        {"es_419", "es-419"},
        {"de-CH-1996", "de-CH-1996"},
        {"en_US_POSIX", "en-US-u-va-posix"},
        // No language ICU can read: the identifier stands, not "und".
        {"123", "123"},
        {"12_34", "12-34"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        EXPECT_EQ(Locale(c.identifier).languageTag(), c.tag);
        EXPECT_EQ(DictationLocale::tag(Locale(c.identifier)), c.tag);
    }
}

// An unknown language gives no localized name rather than an echo of its code, which lets a caller
// tell the two apart. The fallback is the normalised tag and not the identifier: qq_ZZ is named
// qq-ZZ.
TEST(Locale, NamesAreInTheDisplayLanguageAndTheTagStandsInForAMissingName) {
    struct Case {
        const char* locale;
        const char* display;
        std::optional<std::string> localized;
        std::string name;
    } cases[] = {
        {"en_US", "en_US", "English (United States)", "English (United States)"},
        {"en-US", "de", "Englisch (Vereinigte Staaten)", "Englisch (Vereinigte Staaten)"},
        {"de_DE", "fr-FR", "allemand (Allemagne)", "allemand (Allemagne)"},
        {"zh-Hant-TW", "en", "Chinese (Traditional, Taiwan)", "Chinese (Traditional, Taiwan)"},
        {"xx", "en", std::nullopt, "xx"},
        {"qq_ZZ", "en_US", std::nullopt, "qq-ZZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " in " + c.display);
        EXPECT_EQ(Locale(c.locale).localizedName(Locale(c.display)), c.localized);
        EXPECT_EQ(DictationLocale::name(Locale(c.locale), Locale(c.display)), c.name);
    }
}

// Both sides are expanded before they are compared: en becomes en-Latn-US and so matches en-US but
// not en-GB. Plain sr expands to the Cyrillic script, which is why it differs from sr-Latn-RS.
TEST(Locale, EquivalenceFillsInLikelySubtagsAndIgnoresVariants) {
    struct Case {
        const char* a;
        const char* b;
        bool equivalent;
    } cases[] = {
        {"en", "en-US", true},          {"en_US", "en-Latn-US", true},
        {"en_US_POSIX", "en-US", true}, {"zh-TW", "zh_Hant_TW", true},
        {"de", "de-DE", true},          {"en-GB", "en-US", false},
        {"en", "en-GB", false},         {"sr", "sr-Latn-RS", false},
        {"pt-BR", "pt-PT", false},      {"de", "fr", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(Locale(c.a).isEquivalent(Locale(c.b)), c.equivalent);
        // Asked the other way round too, since the answer must not depend on which side is the
        // shorter spelling.
        EXPECT_EQ(Locale(c.b).isEquivalent(Locale(c.a)), c.equivalent);
    }
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset. The
// first one set decides even when it is POSIX: LANG=de_DE.UTF-8 is then not consulted. What
// follows the dot or the @ is cut, so sr_RS.UTF-8@latin loses its script hint and becomes sr_RS.
TEST(Locale, TheCurrentLocaleIsTheMessagesLocaleWithoutItsCharacterSet) {
    struct Case {
        const char* name;
        EnvironmentMap environment;
        std::string identifier;
    } cases[] = {
        {"lang", {{"LANG", "de_DE.UTF-8"}}, "de_DE"},
        {"messagesBeatLang", {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "fr_FR"},
        {"allBeatsEverything",
         {{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "it_IT"}},
         "it_IT"},
        {"emptyIsUnset", {{"LC_ALL", ""}, {"LANG", "pt_BR.UTF-8"}}, "pt_BR"},
        {"modifierDropped", {{"LANG", "sr_RS.UTF-8@latin"}}, "sr_RS"},
        {"cLocale", {{"LANG", "C.UTF-8"}}, "en_US_POSIX"},
        {"posixLocale", {{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, "en_US_POSIX"},
        {"nothingSet", {}, "en_US_POSIX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Locale::current(FakeProcessEnvironment(c.environment)).identifier(),
                  c.identifier);
    }
}

// LANGUAGE is a colon-separated list whose empty entries are skipped, and the messages locale is
// added at its end. Repeats are found after the character set is gone: en_US, en_US.UTF-8 and the
// LANG value shrink to a single en-US.
TEST(Locale, PreferredLanguagesReadLanguageAsGettextDoes) {
    struct Case {
        const char* name;
        EnvironmentMap environment;
        std::vector<std::string> languages;
    } cases[] = {
        {"listThenMessagesLocale",
         {{"LANGUAGE", "de_DE:fr::en"}, {"LANG", "en_US.UTF-8"}},
         {"de-DE", "fr", "en", "en-US"}},
        {"repeatsLeftOut", {{"LANGUAGE", "en_US:en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"en-US"}},
        {"noList", {{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
        // gettext ignores LANGUAGE under the C locale, and so does the shell.
        {"cLocaleIgnoresList", {{"LANGUAGE", "de"}, {"LANG", "C.UTF-8"}}, {}},
        {"nothingSet", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Locale::preferredLanguages(FakeProcessEnvironment(c.environment)), c.languages);
    }
}

// A request that is malformed or says "system" falls through as if none was made. Spaces and tabs
// around it are trimmed, a line break is not. Just the first preferred language is considered:
// when it is empty the current locale it_IT is used, and the de-DE behind it is passed over.
TEST(DictationLocale, ResolvesTheRequestThenThePreferredLanguageThenTheCurrentLocale) {
    const Locale current("it_IT");
    struct Case {
        const char* name;
        std::optional<std::string> requested;
        std::vector<std::string> preferred;
        std::string identifier;
    } cases[] = {
        {"validRequest", "de-DE", {"fr-FR"}, "de-DE"},
        {"requestTrimmedCaseKept", " \ten_gb\t ", {"fr-FR"}, "en_gb"},
        {"systemAnyCaseMeansNoRequest", "  SYSTEM ", {"fr-FR"}, "fr-FR"},
        {"tooShort", "e", {"fr-FR"}, "fr-FR"},
        {"innerSpace", "en US", {"fr-FR"}, "fr-FR"},
        {"lineBreakIsNotTrimmed", "en-US\n", {"fr-FR"}, "fr-FR"},
        {"noRequest", std::nullopt, {"fr-FR", "de-DE"}, "fr-FR"},
        {"emptyFirstPreferred", std::nullopt, {"", "de-DE"}, "it_IT"},
        {"noPreferred", "system", {}, "it_IT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into the row's own string, which outlives the call. A missing request
        // has to stay nullopt, so it is not turned into an empty view.
        const std::optional<std::string_view> requested =
            c.requested ? std::optional<std::string_view>(*c.requested) : std::nullopt;
        EXPECT_EQ(DictationLocale::resolve(requested, c.preferred, current).identifier(),
                  c.identifier);
    }
}

}  // namespace
}  // namespace halcyra

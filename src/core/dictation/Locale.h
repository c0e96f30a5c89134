#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/ProcessEnvironment.h"

namespace halcyra {

// A language, with its region and script where they matter, named by an identifier
// in either spelling the system uses: "en_US" (POSIX and ICU) or "en-US" (BCP 47),
// any letter case. The identifier is kept as given; the operations read it through
// ICU's locale data.
//
// Thread affinity: none (a value).
class Locale {
public:
    explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}

    const std::string& identifier() const { return identifier_; }

    // ICU's own spelling of the identifier ("en_US", "zh_Hant_TW"), for ICU's calls.
    std::string icuIdentifier() const;

    // The BCP 47 tag ("en-US", "zh-Hant-TW"). An identifier whose language ICU
    // cannot read keeps its own text, with "_" written as "-".
    std::string languageTag() const;

    // This locale's name in the language of `display` ("German (Germany)" in English,
    // "allemand (Allemagne)" in French); none when the locale data has no name for
    // its language.
    std::optional<std::string> localizedName(const Locale& display) const;

    // True when both mean the same language, script and region once the subtags left
    // out are filled in with their likely values: "en", "en_US" and "en-Latn-US" are
    // equivalent; "en-GB" is not equivalent to them. Variants and keywords do not count.
    bool isEquivalent(const Locale& other) const;

    // The locale of the person's messages: the first of LC_ALL, LC_MESSAGES and LANG
    // that is set and not empty, without its character set and modifier
    // ("de_DE.UTF-8@euro" is "de_DE"). With none, or "C" or "POSIX", it is
    // "en_US_POSIX", the neutral locale of those settings.
    static Locale current(const ProcessEnvironment& environment = processEnvironment());

    // The languages the person prefers, most wanted first, as BCP 47 tags: the
    // entries of LANGUAGE (a colon-separated list, read as gettext does: only when the
    // messages locale is not "C" or "POSIX"), then the messages locale. Empty entries
    // and repeats are left out; none at all under the "C" locale.
    static std::vector<std::string> preferredLanguages(
        const ProcessEnvironment& environment = processEnvironment());

    // The same identifier, letter for letter.
    bool operator==(const Locale&) const = default;

private:
    std::string identifier_;
};

}  // namespace halcyra

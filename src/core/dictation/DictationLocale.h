#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictation/Locale.h"

namespace halcyra {

// Which language a dictation session or status request is about, and how that
// language is named for the page.
//
// No instances and no state. Thread affinity: none (pure functions).
class DictationLocale {
public:
    DictationLocale() = delete;

    // The locale of a session or status request:
    //  1. `requested`, when it passes DictationRequest::localeTag (trimmed of spaces and
    //     tabs, 2 to 35 letters, digits, "-" and "_", not "system" in any case);
    //  2. else the first of `preferredLanguages`, when there is one and it is not empty;
    //  3. else `current`.
    // Callers pass Locale::preferredLanguages() and Locale::current().
    static Locale resolve(std::optional<std::string_view> requested,
                          const std::vector<std::string>& preferredLanguages,
                          const Locale& current);

    // `locale`'s name in the language of `display`, or its BCP 47 tag when the locale
    // data has no name for it.
    static std::string name(const Locale& locale, const Locale& display);

    // `locale`'s BCP 47 tag.
    static std::string tag(const Locale& locale);
};

}  // namespace halcyra

#include "core/dictation/DictationLocale.h"

#include "core/dictation/DictationRequest.h"

namespace halcyra {

Locale DictationLocale::resolve(std::optional<std::string_view> requested,
                                const std::vector<std::string>& preferredLanguages,
                                const Locale& current) {
    if (requested) {
        if (auto tag = DictationRequest::localeTag(*requested)) return Locale(std::move(*tag));
    }
    // Only the first preferred language counts: falling through the list would pick a
    // language the person ranked lower without telling them.
    if (!preferredLanguages.empty() && !preferredLanguages.front().empty()) {
        return Locale(preferredLanguages.front());
    }
    return current;
}

std::string DictationLocale::name(const Locale& locale, const Locale& display) {
    if (auto localized = locale.localizedName(display)) return std::move(*localized);
    return tag(locale);
}

std::string DictationLocale::tag(const Locale& locale) {
    return locale.languageTag();
}

}  // namespace halcyra

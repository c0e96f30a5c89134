/*
 * Reads the identifier a locale keeps through ICU, and works out the person's languages from
 * environment variables. Tags, display names and comparisons first pass through toIcuIdentifier,
 * so both spellings meet in one form before ICU is asked. ICU's failures come back as ordinary
 * values: the original text, an empty subtag or no name. On the environment side, messagesLocale
 * picks one variable and strips it, and both current and preferredLanguages build on that choice.
 */
#include "core/dictation/Locale.h"

#include <unicode/uldnames.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace halcyra {
namespace {

constexpr std::string_view neutralIdentifier = "en_US_POSIX";

// ICU answers into fixed buffers; identifiers and tags are short, and anything that
// would not fit is treated as unreadable rather than cut.
constexpr int32_t bufferSize = ULOC_FULLNAME_CAPACITY + ULOC_KEYWORD_AND_VALUES_CAPACITY;

// ICU's own identifier for `identifier`. A full BCP 47 tag is read as one, since
// ICU's POSIX reader would take "zh-Hant-TW" apart differently; everything else
// ("en_US", "en_us", a tag with an underscore) goes through the POSIX reader.
std::string toIcuIdentifier(const std::string& identifier) {
    std::array<char, bufferSize> buffer{};
    int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        uloc_forLanguageTag(identifier.c_str(), buffer.data(), bufferSize, &parsed, &status);
    // The whole text must have been read: "zh-Hant-TW" gives parsed 10 for 10 characters and is
    // accepted. A tag that ICU reads only in part would otherwise lose its tail unnoticed.
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length > 0 &&
        parsed == static_cast<int32_t>(identifier.size())) {
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    // ICU functions return at once when handed a failed status, so it is reset before the second
    // attempt.
    status = U_ZERO_ERROR;
    length = uloc_canonicalize(identifier.c_str(), buffer.data(), bufferSize, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return identifier;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string withHyphens(std::string text) {
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

struct Subtags {
    std::string language;
    std::string script;
    std::string region;
    bool operator==(const Subtags&) const = default;
};

// `read` is one of ICU's getters (language, script, country), which share a signature. A part that
// is absent or cannot be read comes back empty.
template <typename Read>
std::string readPart(const char* id, Read read) {
    std::array<char, bufferSize> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = read(id, buffer.data(), bufferSize, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Fills in what the identifier leaves out, then splits it: "en" becomes "en_Latn_US" and so {"en",
// "Latn", "US"}. If ICU cannot fill it in, the parts come from the identifier as it stands.
Subtags likelySubtags(const std::string& identifier) {
    const std::string id = toIcuIdentifier(identifier);
    std::array<char, bufferSize> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_addLikelySubtags(id.c_str(), buffer.data(), bufferSize, &status);
    const std::string maximized =
        U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING
            ? id
            : std::string(buffer.data(), static_cast<std::size_t>(length));
    return {readPart(maximized.c_str(), uloc_getLanguage),
            readPart(maximized.c_str(), uloc_getScript),
            readPart(maximized.c_str(), uloc_getCountry)};
}

// "de_DE.UTF-8@euro" → "de_DE": the character set says nothing about the language,
// and ICU would read the modifier as a malformed keyword.
std::string withoutCodesetAndModifier(std::string_view posix) {
    // With neither character present, find_first_of gives npos and substr keeps the whole text.
    return std::string(posix.substr(0, posix.find_first_of(".@")));
}

bool isNeutral(std::string_view posix) {
    return posix.empty() || posix == "C" || posix == "POSIX";
}

// The first variable that is not empty decides, even when it says "C": LC_ALL=C with LANG=de_DE
// gives "C", not "de_DE". The result is empty when none is set, which isNeutral treats like "C".
std::string messagesLocale(const ProcessEnvironment& environment) {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = environment.get(name);
        if (value && !value->empty()) return withoutCodesetAndModifier(*value);
    }
    return {};
}

}  // namespace

std::string Locale::icuIdentifier() const {
    return toIcuIdentifier(identifier_);
}

std::string Locale::languageTag() const {
    const std::string id = toIcuIdentifier(identifier_);
    std::array<char, bufferSize> buffer{};
    UErrorCode status = U_ZERO_ERROR;
    // Not strict: ICU leaves out the fields it cannot express in a tag instead of failing on the
    // whole identifier.
    const int32_t length =
        uloc_toLanguageTag(id.c_str(), buffer.data(), bufferSize, /*strict=*/false, &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) {
        return withHyphens(identifier_);
    }
    std::string tag(buffer.data(), static_cast<std::size_t>(length));
    // ICU writes "und" (undetermined) for a language it cannot read; the identifier
    // itself says more to whoever reads the tag.
    if ((tag == "und" || tag.starts_with("und-")) && !id.starts_with("und")) {
        return withHyphens(identifier_);
    }
    return tag;
}

std::optional<std::string> Locale::localizedName(const Locale& display) const {
    // Without substitution ICU reports "no name" instead of spelling out the codes,
    // which is the case the callers answer with the tag.
    std::array<UDisplayContext, 1> contexts{UDISPCTX_NO_SUBSTITUTE};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<ULocaleDisplayNames, decltype(&uldn_close)> names(
        uldn_openForContext(toIcuIdentifier(display.identifier_).c_str(), contexts.data(),
                            static_cast<int32_t>(contexts.size()), &status),
        uldn_close);
    if (U_FAILURE(status) || !names) return std::nullopt;

    std::array<UChar, bufferSize * 2> name{};
    status = U_ZERO_ERROR;
    const int32_t length =
        uldn_localeDisplayName(names.get(), toIcuIdentifier(identifier_).c_str(), name.data(),
                               static_cast<int32_t>(name.size()), &status);
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0) {
        return std::nullopt;
    }

    // One UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair needs four for its
    // two units, so 10 units fit in 30 bytes. The string is cut to the bytes written afterwards.
    std::string utf8(static_cast<std::size_t>(length) * 3, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, name.data(), length,
                &status);
    if (U_FAILURE(status)) return std::nullopt;
    utf8.resize(static_cast<std::size_t>(written));
    return utf8;
}

bool Locale::isEquivalent(const Locale& other) const {
    const Subtags mine = likelySubtags(identifier_);
    // Two identifiers whose language cannot be read would both have an empty language and could
    // compare equal, so an empty language matches nothing.
    return !mine.language.empty() && mine == likelySubtags(other.identifier_);
}

Locale Locale::current(const ProcessEnvironment& environment) {
    std::string posix = messagesLocale(environment);
    if (isNeutral(posix)) return Locale(std::string(neutralIdentifier));
    return Locale(std::move(posix));
}

std::vector<std::string> Locale::preferredLanguages(const ProcessEnvironment& environment) {
    const std::string messages = messagesLocale(environment);
    if (isNeutral(messages)) return {};

    std::vector<std::string> tags;
    const auto add = [&tags](std::string_view entry) {
        const std::string posix = withoutCodesetAndModifier(entry);
        if (isNeutral(posix)) return;
        // Repeats are found by tag, after the character set is gone. LANGUAGE
        // "de_DE.UTF-8:de_DE:en" with messages locale "de_DE" gives "de-DE" and "en": the second
        // entry and the messages locale both repeat the first.
        std::string tag = Locale(posix).languageTag();
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    };

    const std::string list = environment.get("LANGUAGE").value_or("");
    // A view into `list`, which therefore has to stay alive and unchanged through the loop.
    std::string_view rest = list;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        // For the last entry `colon` is npos and substr takes all that remains. The empty entry in
        // "de::en" is dropped by `add`.
        add(rest.substr(0, colon));
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    add(messages);
    return tags;
}

}  // namespace halcyra

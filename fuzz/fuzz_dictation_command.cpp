// The page's dictation requests: any JSON body, and any text as a session or a
// locale. What is accepted keeps the identifier rules the engines and events rely on.
#include <nlohmann/json.hpp>

#include <variant>

#include "FuzzSupport.h"
#include "core/dictation/DictationCommand.h"
#include "core/dictation/DictationRequest.h"

using namespace halcyra;

namespace {

// Plain ASCII ranges don't depend on the C locale, and they refuse each byte of a multi-byte UTF-8
// character, even where char is signed and such bytes are negative.
bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

void checkSession(const std::string& session) {
    FUZZ_CHECK(!session.empty() && session.size() <= DictationRequest::maxSessionLength);
    for (const char c : session) FUZZ_CHECK(isWordCharacter(c));
}

// A missing locale passes, since it is optional; one that is present must keep both length limits,
// so an empty tag can't stand in for none if the minimum is above 0.
void checkLocale(const std::optional<std::string>& locale) {
    if (!locale) return;
    FUZZ_CHECK(locale->size() >= DictationRequest::minLocaleLength &&
               locale->size() <= DictationRequest::maxLocaleLength);
    for (const char c : *locale) FUZZ_CHECK(isWordCharacter(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    // An accepted session must equal the whole input: trimming "abc " to "abc" would break the
    // check, even though "abc" is well formed by itself.
    if (const auto session = DictationRequest::sessionID(input)) {
        checkSession(*session);
        FUZZ_CHECK(*session == input);
    }
    // Just the form of the tag is checked here, not that it equals the input.
    checkLocale(DictationRequest::localeTag(input));

    // The same bytes now serve as a JSON body; text that doesn't parse ends the run as a normal
    // result.
    const auto body = nlohmann::json::parse(input, nullptr, false);
    if (body.is_discarded()) return 0;
    const auto command = DictationCommand::fromBody(body);
    if (!command) return 0;
    // The visitor picks its checks at compile time by the decayed type, because value arrives as a
    // const reference. An alternative that no branch names would pass unchecked, so a new command
    // with a session or locale needs a branch here.
    std::visit(
        [](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, DictationCommand::Status>) {
                checkLocale(value.locale);
            } else if constexpr (std::is_same_v<T, DictationCommand::Start>) {
                checkSession(value.request.session);
                checkLocale(value.request.locale);
            } else if constexpr (std::is_same_v<T, DictationCommand::Stop> ||
                                 std::is_same_v<T, DictationCommand::Cancel>) {
                checkSession(value.session);
            }
        },
        command->value);
    return 0;
}

#include "core/diagnostics/DiagnosticsRedactor.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "core/base/Utf8.h"

namespace halcyra {
namespace {

using Redactor = DiagnosticsRedactor;

// How a pass turns one match into its replacement, or decides to keep it.
enum class Action {
    replaceWhole,
    urlPassword,
    bearer,
    secretElement,
    jsonPair,
    formPair,
    flagPair,
    textPair
};

// What the redactor adds to each pattern, in pass order.
struct PassTraits {
    Action action;
    // Literals of which every match contains at least one (ASCII letters in any case
    // when `caseless`). A text without any of them cannot match, so the pass is
    // skipped without running the pattern: a substring search costs far less than
    // the pattern's own scan.
    std::array<std::string_view, 2> required;
    bool caseless = false;
};

constexpr std::size_t passCount = Redactor::patternsInPassOrder.size();

constexpr std::array<PassTraits, passCount> passTraits{{
    {Action::replaceWhole, {"-----BEGIN "}},
    {Action::secretElement, {"<password>", "<secret>"}, true},
    {Action::replaceWhole, {"AIza"}},
    {Action::replaceWhole, {"sk-ant-"}},
    {Action::replaceWhole, {"sk-"}},
    {Action::replaceWhole, {"gh"}},
    {Action::replaceWhole, {"github_pat_"}},
    {Action::replaceWhole, {"xox"}},
    {Action::replaceWhole, {"AKIA", "ASIA"}},
    {Action::replaceWhole, {"glpat-"}},
    {Action::replaceWhole, {"k_live_", "k_test_"}},
    {Action::replaceWhole, {"npm_"}},
    {Action::replaceWhole, {"hf_"}},
    {Action::replaceWhole, {"xapp-"}},
    {Action::replaceWhole, {"SG."}},
    // ASCII case only: a scheme word spelt with a non-ASCII case variant of a letter
    // (which Unicode caseless matching would accept) is no HTTP header.
    {Action::bearer, {"bearer", "basic"}, true},
    {Action::replaceWhole, {"eyJ"}},
    {Action::jsonPair, {"\""}},
    {Action::flagPair, {"--"}},
    {Action::formPair, {"="}},
    {Action::textPair, {":", "="}},
    {Action::urlPassword, {"://"}},
}};
static_assert(Redactor::patternsInPassOrder[1].text == Redactor::secretElement &&
              Redactor::patternsInPassOrder[15].text == Redactor::bearer &&
              Redactor::patternsInPassOrder[18].text == Redactor::flagPair &&
              Redactor::patternsInPassOrder[19].text == Redactor::formPair &&
              Redactor::patternsInPassOrder[20].text == Redactor::textPair &&
              Redactor::patternsInPassOrder[passCount - 1].text == Redactor::urlPassword);

struct CompiledPattern {
    pcre2_code* code = nullptr;
    bool jit = false;
    PassTraits traits{};
};

// The patterns are fixed text, so a compile error is a defect in this file that the
// unit tests catch; going on without a pattern would silently leave secrets in place.
[[noreturn]] void compileFailed(std::string_view name, int error, PCRE2_SIZE offset) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    std::fprintf(stderr, "DiagnosticsRedactor: pattern %.*s does not compile at %zu: %s\n",
                 static_cast<int>(name.size()), name.data(), static_cast<std::size_t>(offset),
                 reinterpret_cast<const char*>(message));
    std::abort();
}

// Compiled on first use; the function-local static makes that thread-safe. The codes
// live as long as the process: redact may still run on other threads while static
// objects are destroyed at exit.
const std::array<CompiledPattern, passCount>& compiledPatterns() {
    static const std::array<CompiledPattern, passCount> patterns = [] {
        std::array<CompiledPattern, passCount> compiled;
        for (std::size_t i = 0; i < compiled.size(); ++i) {
            const auto& source = Redactor::patternsInPassOrder[i];
            int error = 0;
            PCRE2_SIZE errorOffset = 0;
            const std::uint32_t options =
                PCRE2_UTF | PCRE2_UCP | (source.multiline ? PCRE2_MULTILINE : 0U);
            pcre2_code* code =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.text.data()), source.text.size(),
                              options, &error, &errorOffset, nullptr);
            if (code == nullptr) {
                compileFailed(source.name, error, errorOffset);
            }
            // Without JIT (a system that forbids executable memory) the interpreter
            // gives the same answers, only slower.
            compiled[i].code = code;
            compiled[i].jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
            compiled[i].traits = passTraits[i];
        }
        return compiled;
    }();
    return patterns;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// The whole run of characters a secret bare value is replaced over, where the pass's
// own value stops early so as to hide no pair after it (see formPair and textPair):
// anchored at the value's end, for the form pass and the name-colon-value pass.
constexpr std::size_t formValueRun = 0;
constexpr std::size_t textValueRun = 1;
constexpr std::array<std::string_view, 2> valueRunPatterns{
    R"([^&;\s#]*+)",
    R"([^\s,;'"{}\[\]]*+)",
};

const std::array<pcre2_code*, 2>& compiledValueRuns() {
    static const std::array<pcre2_code*, 2> codes = [] {
        std::array<pcre2_code*, 2> compiled{};
        for (std::size_t i = 0; i < compiled.size(); ++i) {
            int error = 0;
            PCRE2_SIZE errorOffset = 0;
            compiled[i] =
                pcre2_compile(reinterpret_cast<PCRE2_SPTR>(valueRunPatterns[i].data()),
                              valueRunPatterns[i].size(), PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED,
                              &error, &errorOffset, nullptr);
            if (compiled[i] == nullptr) {
                compileFailed("value run", error, errorOffset);
            }
            pcre2_jit_compile(compiled[i], PCRE2_JIT_COMPLETE);
        }
        return compiled;
    }();
    return codes;
}

// Where the run of value characters that starts at `from` ends.
std::size_t valueRunEnd(std::size_t which, std::string_view text, std::size_t from) {
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create(1, nullptr));
    if (!data) {
        throw std::bad_alloc();
    }
    // pcre2_match uses the JIT code when there is some, and the interpreter otherwise.
    const int rc =
        pcre2_match(compiledValueRuns()[which], reinterpret_cast<PCRE2_SPTR>(text.data()),
                    text.size(), from, PCRE2_NO_UTF_CHECK, data.get(), nullptr);
    return rc < 0 ? from : pcre2_get_ovector_pointer(data.get())[1];
}

bool isSeparator(char c) {
    return c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t';
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isLowerOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}

bool equalsCaseless(std::string_view text, std::string_view lowerWord) {
    return text.size() == lowerWord.size() &&
           std::equal(text.begin(), text.end(), lowerWord.begin(),
                      [](char a, char b) { return asciiLower(a) == b; });
}

// Whether the text holds the lower-case word in any letter case. The word's first
// character is looked for in each case with memchr, which is many times faster than
// looking at every byte; only where it stands is the rest compared.
bool containsCaseless(std::string_view text, std::string_view word) {
    const char lower = word[0];
    const char upper = isLower(lower) ? static_cast<char>(lower - 'a' + 'A') : lower;
    for (const char first : {lower, upper}) {
        for (std::size_t at = text.find(first); at != std::string_view::npos;
             at = text.find(first, at + 1)) {
            if (equalsCaseless(text.substr(at, word.size()), word)) {
                return true;
            }
        }
        if (upper == lower) {
            break;
        }
    }
    return false;
}

bool mayMatch(const PassTraits& traits, std::string_view text) {
    if (traits.required[0].empty()) {
        return true;
    }
    if (traits.caseless) {
        return std::any_of(traits.required.begin(), traits.required.end(),
                           [text](std::string_view word) {
                               return !word.empty() && containsCaseless(text, word);
                           });
    }
    return std::any_of(traits.required.begin(), traits.required.end(),
                       [text](std::string_view word) {
                           return !word.empty() && text.find(word) != std::string_view::npos;
                       });
}

// The pieces of the match a decision needs; empty for a group that did not take part.
class Groups {
public:
    Groups(std::string_view text, const PCRE2_SIZE* ovector, int count)
        : text_(text), ovector_(ovector), count_(count) {}

    std::string_view operator[](int index) const {
        if (index >= count_ || ovector_[2 * index] == PCRE2_UNSET) {
            return {};
        }
        return text_.substr(ovector_[2 * index], ovector_[2 * index + 1] - ovector_[2 * index]);
    }

private:
    std::string_view text_;
    const PCRE2_SIZE* ovector_;
    int count_;
};

// The words of a key, lower-cased: split at separators, between a lower-case
// letter or digit and a capital, and before the last capital of a run of capitals
// that a lower-case letter follows ("XApiKey" is "x", "api", "key").
class KeyWords {
public:
    explicit KeyWords(std::string_view key) {
        for (std::size_t i = 0; i < key.size() && length_ < folded_.size(); ++i) {
            const char c = key[i];
            if (isSeparator(c)) {
                continue;
            }
            const bool hump = i > 0 && isUpper(c) &&
                              (isLowerOrDigit(key[i - 1]) ||
                               (isUpper(key[i - 1]) && i + 1 < key.size() && isLower(key[i + 1])));
            if (i == 0 || isSeparator(key[i - 1]) || hump) {
                starts_[words_++] = length_;
            }
            folded_[length_++] = asciiLower(c);
        }
        starts_[words_] = length_;
    }

    // Whether some run of consecutive words, joined, is one of `vocabulary`.
    template <std::size_t N>
    bool anyRunIn(const std::array<std::string_view, N>& vocabulary) const {
        const std::string_view text(folded_.data(), length_);
        for (std::size_t first = 0; first < words_; ++first) {
            for (std::size_t last = first + 1; last <= words_; ++last) {
                const std::string_view run =
                    text.substr(starts_[first], starts_[last] - starts_[first]);
                if (std::find(vocabulary.begin(), vocabulary.end(), run) != vocabulary.end()) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    // Names from the passes are at most 64 characters; a longer one is read that far.
    std::array<char, 64> folded_{};
    std::array<std::size_t, 65> starts_{};
    std::size_t length_ = 0;
    std::size_t words_ = 0;
};

// Whether a name that came without a colon (a command-line option, "name = value")
// names a secret. Stricter than isSecretKey: a secret part or word must be whole
// words of the name, so that "--max-tokens", "tokenizer = bpe" and
// "passwordless = true" stay, while "--api-key", "aws_secret_access_key" and
// "--auth-token" do not.
bool namesSecret(std::string_view name) {
    const KeyWords words(name);
    return words.anyRunIn(Redactor::secretKeyParts) || words.anyRunIn(Redactor::secretKeyWords);
}

// Whether a textPair separator is an equals sign rather than a colon.
bool isAssignment(std::string_view separator) {
    return separator.find('=') != std::string_view::npos;
}

// A value in quotes with nothing between them hides nothing.
bool isEmptyQuoted(std::string_view value) {
    return value == "\"\"" || value == "''";
}

bool keeps(Action action, const Groups& groups) {
    switch (action) {
        case Action::replaceWhole:
        case Action::urlPassword:
        case Action::bearer:
        case Action::secretElement:
            return false;
        case Action::jsonPair:
            return !Redactor::isSecretKey(groups[1]) || groups[3].starts_with("\"[redacted]");
        case Action::formPair:
            return groups[2].empty() || groups[2] == Redactor::redacted ||
                   !Redactor::isSecretKey(groups[1]);
        case Action::flagPair:
            return isEmptyQuoted(groups[3]) || !namesSecret(groups[1]);
        case Action::textPair:
            return isAssignment(groups[2]) ? !namesSecret(groups[1])
                                           : !Redactor::isSecretKey(groups[1]);
    }
    return true;
}

// Whether a JSON string value ends with its closing quote rather than at the end of
// its line: the last quote closes it unless an odd run of backslashes escapes it.
bool isClosedString(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return false;
    }
    const std::size_t lastOther = value.find_last_not_of('\\', value.size() - 2);
    return (value.size() - 2 - lastOther) % 2 == 0;
}

// How many characters at the end of a replaced match stay in the text, as they were,
// and are where the scan goes on: the closing quote of a JSON string value. The JSON
// pass takes every quote for the possible start of a member, the quote that closes
// a value included ("password": "a"token": "b" holds two); which quote it took for
// an opening one then depends only on the text after it, never on how the quotes
// before it pair, so a later pass that removes or rewrites text before a quote
// cannot turn it into a member on a second run.
std::size_t keptTail(Action action, const Groups& groups) {
    return action == Action::jsonPair && isClosedString(groups[3]) ? 1 : 0;
}

// The quote a quoted value opened with; it closes the replacement too, so the line
// keeps its quoting.
std::string_view openingQuote(std::string_view value) {
    if (value.starts_with("\\\"")) {
        return value.substr(0, 2);
    }
    if (value.starts_with('"') || value.starts_with('\'')) {
        return value.substr(0, 1);
    }
    return {};
}

void appendReplacement(Action action, const Groups& groups, std::string& out) {
    switch (action) {
        case Action::replaceWhole:
            out += Redactor::redacted;
            return;
        case Action::urlPassword:
            out += groups[1];
            out += ':';
            out += Redactor::redacted;
            out += '@';
            return;
        case Action::bearer:
            out += groups[1];
            out += groups[2];
            out += Redactor::redacted;
            return;
        case Action::secretElement:
            out += '<';
            out += groups[1];
            out += '>';
            out += Redactor::redacted;
            out += groups[3];
            return;
        case Action::jsonPair:
            out += '"';
            out += groups[1];
            out += '"';
            out += groups[2];
            out += '"';
            out += Redactor::redacted;
            // A closing quote stays where it was (see `keptTail`); one that was
            // missing is written.
            if (keptTail(action, groups) == 0) {
                out += '"';
            }
            return;
        case Action::formPair:
            out += groups[1];
            out += '=';
            out += Redactor::redacted;
            return;
        case Action::flagPair:
        case Action::textPair: {
            const std::string_view quote = openingQuote(groups[3]);
            if (action == Action::flagPair) {
                out += "--";
            }
            out += groups[1];
            out += groups[2];
            out += quote;
            out += Redactor::redacted;
            out += quote;
            return;
        }
    }
}

// Where the scan goes on after a match it keeps. A quoted value of a name that is
// not secret is a message of its own ("error: \"login failed, password:
// hunter2\"", --message "retry --token abc"), and so is the value of a "name =
// value" pair: the scan looks inside them. The JSON pass goes on at the quote that
// opens a string value, which may open a member too ("msg": "password": "x"; see
// `keptTail`). Everything else is skipped whole, as a bare value after a colon ("at
// 12:34:56") holds nothing the scan would not find at its start, and a bare option
// value ends where another option begins.
std::size_t resumeAfterKept(Action action, const Groups& groups, std::size_t valueStart,
                            std::size_t end) {
    const bool quoted = !openingQuote(groups[3]).empty();
    if ((action == Action::textPair && (quoted || isAssignment(groups[2]))) ||
        ((action == Action::flagPair || action == Action::jsonPair) && quoted)) {
        return valueStart;
    }
    return end;
}

// Where a replacement ends. A secret bare value of a form pair or of "name: value"
// text is replaced over its whole run of value characters, past the point where the
// pass's own value stops so as to hide no pair. An authorization header's value is the
// whole credential ("Token abc123", "Digest username=…, response=…"), not its first
// word: an unquoted one is replaced to the end of its line. (Bearer and Basic
// credentials are taken by their own pass before.)
std::size_t replacedEnd(Action action, const Groups& groups, std::string_view text,
                        std::size_t end) {
    if (action == Action::formPair) {
        return valueRunEnd(formValueRun, text, end);
    }
    if (action != Action::textPair || !openingQuote(groups[3]).empty()) return end;
    end = valueRunEnd(textValueRun, text, end);
    std::string key(groups[1]);
    for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (key.find("authorization") == std::string::npos) return end;
    const std::size_t lineEnd = text.find_first_of("\r\n", end);
    return lineEnd == std::string_view::npos ? text.size() : lineEnd;
}

// Bytes in the UTF-8 sequence that starts with this lead byte (the text is well-formed).
std::size_t sequenceLength(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// One pass: every non-overlapping match, leftmost first, decided against the text as
// it was when the pass began. The text is rebuilt into `out` only when a match is
// replaced, so a pass that changes nothing costs no copy; answers whether it did.
bool runPass(const CompiledPattern& pattern, std::string_view text, std::string& out,
             pcre2_match_data* matchData) {
    if (!mayMatch(pattern.traits, text)) {
        return false;
    }
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    const std::size_t length = text.size();
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData);
    std::size_t offset = 0;
    std::size_t copied = 0;
    bool changed = false;
    while (offset <= length) {
        int rc = PCRE2_ERROR_JIT_BADOPTION;
        if (pattern.jit) {
            rc = pcre2_jit_match(pattern.code, subject, length, offset, 0, matchData, nullptr);
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            break;
        }
        if (rc < 0) {
            // JIT missing, or out of its stack on some pathological input: the
            // interpreter keeps its backtracking state on the heap and answers alike.
            rc = pcre2_match(pattern.code, subject, length, offset,
                             PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, matchData, nullptr);
        }
        if (rc < 0) {
            // No match, or the interpreter's own resource limits: nothing more this
            // pass can find.
            break;
        }
        const std::size_t start = ovector[0];
        std::size_t end = ovector[1];
        const Groups groups(text, ovector, rc);
        std::size_t next = end;
        if (keeps(pattern.traits.action, groups)) {
            if (rc > 3 && ovector[6] != PCRE2_UNSET) {
                next = resumeAfterKept(pattern.traits.action, groups, ovector[6], end);
            }
        } else {
            end = replacedEnd(pattern.traits.action, groups, text, end);
            if (!changed) {
                changed = true;
                out.clear();
                out.reserve(length + length / 16);
            }
            out.append(text, copied, start - copied);
            appendReplacement(pattern.traits.action, groups, out);
            copied = end - keptTail(pattern.traits.action, groups);
            next = copied;
        }
        if (next > start) {
            offset = next;
        } else if (next < length) {
            offset = next + sequenceLength(static_cast<unsigned char>(text[next]));
        } else {
            break;
        }
    }
    if (changed) {
        out.append(text, copied, std::string_view::npos);
    }
    return changed;
}

}  // namespace

namespace {

// A text that begins inside a private key block (a log tail cut in the middle of
// one) holds the block's end but not its beginning: everything before that end is
// key material. Answers where such a leading block ends (just past its closing
// boundary), or none when the text does not begin inside one.
std::optional<std::size_t> leadingCutKeyBlockEnd(std::string_view text) {
    constexpr std::string_view beginKeyword = "-----BEGIN ";
    constexpr std::string_view endKeyword = "-----END ";
    constexpr std::string_view keyWords = "PRIVATE KEY";
    constexpr std::string_view dashes = "-----";
    // A beginning before the end makes a whole block, which the passes take; a
    // replacement before it means the text was redacted already. Each is looked for
    // once, not once per end: a line may hold any number of them.
    const std::size_t begin = text.find(beginKeyword);
    const std::size_t marker = text.find(DiagnosticsRedactor::redacted);
    // The end of the current line and the last "PRIVATE KEY" between the line's
    // first end keyword and its end, each found once per line.
    std::size_t lineEnd = 0;
    std::size_t lastKeyWords = std::string_view::npos;
    for (std::size_t end = text.find(endKeyword); end != std::string_view::npos;
         end = text.find(endKeyword, end + 1)) {
        if (end >= lineEnd) {
            lineEnd = std::min(text.find_first_of("\r\n", end), text.size());
            const std::size_t found = text.substr(end, lineEnd - end).rfind(keyWords);
            lastKeyWords = found == std::string_view::npos ? found : end + found;
        }
        if (lastKeyWords == std::string_view::npos || lastKeyWords < end) {
            continue;
        }
        // The closing dashes: the search stops at the next "-----" at the latest,
        // which is where the next end would begin, so the searches never overlap.
        const std::size_t closing = text.find(dashes, end + endKeyword.size());
        if (closing == std::string_view::npos || closing + dashes.size() > lineEnd) {
            continue;
        }
        if ((begin != std::string_view::npos && begin + beginKeyword.size() <= end) ||
            (marker != std::string_view::npos &&
             marker + DiagnosticsRedactor::redacted.size() <= end)) {
            return std::nullopt;
        }
        return closing + dashes.size();
    }
    return std::nullopt;
}

}  // namespace

std::string DiagnosticsRedactor::redact(std::string_view input) {
    const auto& patterns = compiledPatterns();
    // The patterns run in UTF mode without re-checking the subject on every call, so
    // they must only ever see well-formed text.
    std::string text;
    std::string_view current = input;
    if (!isValidUtf8(input)) {
        text = repairUtf8(input);
        current = text;
    }
    if (const auto cut = leadingCutKeyBlockEnd(current)) {
        std::string rest = std::string(redacted) + std::string(current.substr(*cut));
        text.swap(rest);
        current = text;
    }
    const std::unique_ptr<pcre2_match_data, MatchDataDeleter> matchData(
        pcre2_match_data_create(4, nullptr));
    if (!matchData) {
        throw std::bad_alloc();
    }
    // Passes read `current` and write a changed text into the other buffer; the input
    // itself is read in place until the first change, which saves copying it.
    std::string scratch;
    for (const CompiledPattern& pattern : patterns) {
        if (runPass(pattern, current, scratch, matchData.get())) {
            text.swap(scratch);
            current = text;
        }
    }
    if (current.data() == input.data()) {
        return std::string(input);
    }
    return text;
}

namespace {

// The first letters of the secret key parts.
constexpr std::array<bool, 256> startsSecretKeyPart = [] {
    std::array<bool, 256> starts{};
    for (const std::string_view part : DiagnosticsRedactor::secretKeyParts) {
        starts[static_cast<unsigned char>(part[0])] = true;
    }
    return starts;
}();

}  // namespace

bool DiagnosticsRedactor::isSecretKey(std::string_view key) {
    if (key.empty()) {
        return false;
    }
    // Keys from the passes are at most 64 characters; only a longer key given
    // directly needs the heap.
    std::array<char, 128> inlineBuffer;
    std::string heapBuffer;
    char* folded = inlineBuffer.data();
    if (key.size() > inlineBuffer.size()) {
        heapBuffer.resize(key.size());
        folded = heapBuffer.data();
    }
    std::size_t foldedLength = 0;
    for (const char c : key) {
        if (!isSeparator(c)) {
            folded[foldedLength++] = asciiLower(c);
        }
    }
    const std::string_view squeezed(folded, foldedLength);
    // One scan that compares only where a part could begin: every JSON member and
    // every name of a log runs through here.
    for (std::size_t i = 0; i < squeezed.size(); ++i) {
        if (!startsSecretKeyPart[static_cast<unsigned char>(squeezed[i])]) {
            continue;
        }
        const std::string_view rest = squeezed.substr(i);
        for (const std::string_view part : secretKeyParts) {
            if (rest.starts_with(part)) {
                return true;
            }
        }
    }

    // Words end at separators and between a lower-case letter or digit and a
    // capital, so "authCode" holds "auth" while "author" holds no secret word.
    auto isSecretWord = [](std::string_view word) {
        return std::any_of(
            secretKeyWords.begin(), secretKeyWords.end(),
            [word](std::string_view secret) { return equalsCaseless(word, secret); });
    };
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i <= key.size(); ++i) {
        if (i == key.size() || isSeparator(key[i])) {
            if (isSecretWord(key.substr(wordStart, i - wordStart))) {
                return true;
            }
            wordStart = i + 1;
        } else if (i > 0 && isLowerOrDigit(key[i - 1]) && isUpper(key[i])) {
            if (isSecretWord(key.substr(wordStart, i - wordStart))) {
                return true;
            }
            wordStart = i;
        }
    }
    return false;
}

}  // namespace halcyra

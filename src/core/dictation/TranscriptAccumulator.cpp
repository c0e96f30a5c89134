#include "core/dictation/TranscriptAccumulator.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace halcyra {
namespace {

// Recognizer output is well-formed UTF-8; an ill-formed sequence reads as a code
// point that is neither whitespace nor a mark, which only ever adds a space.
constexpr UChar32 kIllFormed = -1;

UChar32 firstCodePoint(std::string_view s) {
    int32_t i = 0;
    UChar32 c = kIllFormed;
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    return c;
}

bool extendsPrevious(UChar32 c) {
    const auto kind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return kind == U_GCB_EXTEND || kind == U_GCB_SPACING_MARK || kind == U_GCB_ZWJ;
}

// The code point a person's last character starts with: a space followed by a
// combining accent is one character that begins with whitespace.
UChar32 lastCharacterStart(std::string_view s) {
    auto i = static_cast<int32_t>(s.size());
    UChar32 c = kIllFormed;
    while (i > 0) {
        U8_PREV(s.data(), 0, i, c);
        if (c < 0 || !extendsPrevious(c)) {
            break;
        }
    }
    return c;
}

bool isWhitespace(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

// What the trim at both ends removes: space separators, tab and the line breaks
// (line feed to carriage return, next line, line and paragraph separators).
bool isTrimmed(UChar32 c) {
    return c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

std::string_view trimmed(std::string_view s) {
    int32_t start = 0;
    const auto size = static_cast<int32_t>(s.size());
    while (start < size) {
        int32_t next = start;
        UChar32 c = kIllFormed;
        U8_NEXT(s.data(), next, size, c);
        if (!isTrimmed(c)) {
            break;
        }
        start = next;
    }
    auto end = size;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = kIllFormed;
        U8_PREV(s.data(), start, previous, c);
        if (!isTrimmed(c)) {
            break;
        }
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

void TranscriptAccumulator::apply(std::string_view text, bool isFinal) {
    if (isFinal) {
        settled_ = join(settled_, text);
        volatile_.clear();
    } else {
        volatile_ = text;
    }
}

std::string TranscriptAccumulator::text() const {
    return tidy(join(settled_, volatile_));
}

std::string TranscriptAccumulator::join(std::string_view a, std::string_view b) {
    std::string joined;
    joined.reserve(a.size() + 1 + b.size());
    joined.append(a);
    if (!a.empty() && !b.empty() && !isWhitespace(lastCharacterStart(a)) &&
        !isWhitespace(firstCodePoint(b))) {
        joined.push_back(' ');
    }
    joined.append(b);
    return joined;
}

std::string TranscriptAccumulator::tidy(std::string_view s) {
    std::string pieces;
    pieces.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Space and tab are single bytes in UTF-8 and never inside a longer sequence.
        if (s[i] == ' ' || s[i] == '\t') {
            ++i;
            continue;
        }
        const auto end = s.find_first_of(" \t", i);
        const auto piece = s.substr(i, end == std::string_view::npos ? s.size() - i : end - i);
        if (!pieces.empty()) {
            pieces.push_back(' ');
        }
        pieces.append(piece);
        i += piece.size();
    }
    return std::string(trimmed(pieces));
}

}  // namespace halcyra

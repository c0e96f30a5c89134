#include "core/base/Graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace halcyra {
namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Opening a break iterator loads and clones the rule tables, which costs far more
// than walking a short name; a page state can carry hundreds of names, so each
// thread opens one and keeps it.
UBreakIterator* characterBreaks() {
    thread_local const std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* opened = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        if (U_FAILURE(status) && opened != nullptr) {
            ubrk_close(opened);
            opened = nullptr;
        }
        return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(opened);
    }();
    return iterator.get();
}

struct Walk {
    std::size_t end = 0;         // byte offset after the characters walked
    std::size_t characters = 0;  // how many were walked (at most the limit)
};

// Calls `take(start, end)` with the byte range of each character of `text` in
// order, until it returns false or the text ends.
template <typename Take>
void forEachGrapheme(std::string_view text, Take&& take) {
    // Break positions are 32-bit; a text beyond that is only measured over its first
    // 2 GiB, which no message or stored name comes near.
    constexpr auto maxIndexable = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    if (text.size() > maxIndexable) text = text.substr(0, maxIndexable);

    // Only used when ICU's data cannot be loaded: code points are the closest
    // stand-in that still never cuts inside a UTF-8 sequence.
    const auto byCodePoints = [&] {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = start + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
                ++end;
            }
            if (!take(start, end)) return;
            start = end;
        }
    };
    UBreakIterator* breaks = characterBreaks();
    if (breaks == nullptr) return byCodePoints();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    // The iterator takes a shallow clone of the UText, so closing ours at the end
    // leaves it harmlessly pointing at text it will never read again.
    ubrk_setUText(breaks, &utext, &status);
    if (U_FAILURE(status)) {
        utext_close(&utext);
        return byCodePoints();
    }
    std::size_t start = static_cast<std::size_t>(ubrk_first(breaks));
    for (;;) {
        const int32_t next = ubrk_next(breaks);
        if (next == UBRK_DONE) break;
        const auto end = static_cast<std::size_t>(next);
        if (!take(start, end)) break;
        start = end;
    }
    utext_close(&utext);
}

Walk walkGraphemes(std::string_view text, std::size_t limit) {
    Walk walk;
    if (limit == 0) return walk;
    forEachGrapheme(text, [&](std::size_t, std::size_t end) {
        walk.end = end;
        return ++walk.characters < limit;
    });
    return walk;
}

// The start of `character` up to its `count`th code point; all of it when it has no
// more. Only lead bytes are counted, so an ill-formed sequence is never split
// further than it already is.
std::string_view firstCodePoints(std::string_view character, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < character.size(); ++i) {
        if ((static_cast<unsigned char>(character[i]) & 0xC0) != 0x80 && seen++ == count) {
            return character.substr(0, i);
        }
    }
    return character;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    return walkGraphemes(text, std::numeric_limits<std::size_t>::max()).characters;
}

bool hasAtMostGraphemes(std::string_view text, std::size_t limit) {
    // Every character takes at least one byte.
    if (text.size() <= limit) return true;
    return walkGraphemes(text, limit + 1).characters <= limit;
}

std::string_view graphemePrefix(std::string_view text, std::size_t count) {
    if (text.size() <= count) return text;
    return text.substr(0, walkGraphemes(text, count).end);
}

namespace {

std::string cutOnce(std::string_view text, std::size_t maxCharacters, std::size_t maxBytes) {
    std::string shown;
    if (maxCharacters == 0) return shown;
    std::size_t characters = 0;
    forEachGrapheme(text, [&](std::size_t start, std::size_t end) {
        const std::string_view kept =
            firstCodePoints(text.substr(start, end - start), maxCodePointsPerCharacter);
        if (kept.size() > maxBytes - shown.size()) return false;
        shown += kept;
        return ++characters < maxCharacters;
    });
    return shown;
}

}  // namespace

std::string cutForDisplay(std::string_view text, std::size_t maxCharacters, std::size_t maxBytes) {
    std::string shown = cutOnce(text, maxCharacters, maxBytes);
    // A character cut short can end in a joiner (or a Hangul jamo) that joins the next
    // character to it, making one character of two that may again be too long. Cutting
    // until nothing changes makes the result final: stored and read back, a name stays
    // the same. Each round only removes, so this ends, and it rarely runs twice.
    for (;;) {
        std::string again = cutOnce(shown, maxCharacters, maxBytes);
        if (again == shown) return shown;
        shown = std::move(again);
    }
}

}  // namespace halcyra

#include "core/base/Graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <cstdint>
#include <limits>
#include <memory>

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

// Only reached when ICU's data cannot be loaded: code points are the closest
// stand-in that still never cuts inside a UTF-8 sequence.
Walk walkCodePoints(std::string_view text, std::size_t limit) {
    Walk walk;
    std::size_t i = 0;
    while (i < text.size() && walk.characters < limit) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        walk.end = i;
        ++walk.characters;
    }
    return walk;
}

Walk walkGraphemes(std::string_view text, std::size_t limit) {
    // Break positions are 32-bit; a text beyond that is only measured over its first
    // 2 GiB, which no message or stored name comes near.
    constexpr auto maxIndexable = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    if (text.size() > maxIndexable) text = text.substr(0, maxIndexable);

    UBreakIterator* breaks = characterBreaks();
    if (breaks == nullptr) return walkCodePoints(text, limit);
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    // The iterator takes a shallow clone of the UText, so closing ours at the end
    // leaves it harmlessly pointing at text it will never read again.
    ubrk_setUText(breaks, &utext, &status);
    if (U_FAILURE(status)) {
        utext_close(&utext);
        return walkCodePoints(text, limit);
    }
    Walk walk;
    ubrk_first(breaks);
    while (walk.characters < limit) {
        const int32_t next = ubrk_next(breaks);
        if (next == UBRK_DONE) break;
        walk.end = static_cast<std::size_t>(next);
        ++walk.characters;
    }
    utext_close(&utext);
    return walk;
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

}  // namespace halcyra

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra {

// Text measured in user-perceived characters: extended grapheme clusters, as ICU's
// character break rules define them (an emoji family joined by zero-width joiners,
// or a letter with its combining marks, is one character). Input is UTF-8; each
// ill-formed sequence counts as one character of its own. Work stops at the asked
// limit, so a long text costs no more than its first `limit` characters (plus
// the one that crosses it).
//
// Thread affinity: any thread (each thread keeps its own break iterator).

// The number of characters in `text`.
std::size_t graphemeCount(std::string_view text);

// True when `text` has at most `limit` characters.
bool hasAtMostGraphemes(std::string_view text, std::size_t limit);

// The first `count` characters of `text`, never splitting one; all of `text` when
// it has no more than that.
std::string_view graphemePrefix(std::string_view text, std::size_t count);

// The most code points one character keeps in cutForDisplay: the longest real
// characters (a family emoji, a letter with stacked accents) need about ten, and
// the Unicode stream-safe format allows 30 marks in a row.
inline constexpr std::size_t maxCodePointsPerCharacter = 32;

// `text` made safe to show in a label: its first characters, as many as fit in
// both `maxCharacters` and `maxBytes` (a character that would cross the byte limit
// is left out whole), each keeping only its first maxCodePointsPerCharacter code
// points. One character can be any length ("a" and a hundred thousand combining
// marks), and text shaping slows down far faster than its length grows, so a cut
// by characters alone bounds nothing. Work stops with the last character kept
// (the walk over an overlong one included). Cutting the result again changes
// nothing (a character cut short may join the next one; such a pair is cut once
// more). A well-formed text gives a well-formed result; `maxBytes` below
// 4 * maxCodePointsPerCharacter may leave out a first character that fits the count.
std::string cutForDisplay(std::string_view text, std::size_t maxCharacters, std::size_t maxBytes);

}  // namespace halcyra

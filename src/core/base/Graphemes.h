#pragma once

#include <cstddef>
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

}  // namespace halcyra

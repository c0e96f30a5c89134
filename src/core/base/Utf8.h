#pragma once

#include <string>
#include <string_view>

namespace halcyra {

// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are
// ill-formed. Any thread.
bool isValidUtf8(std::string_view text);

// Appends the text with each ill-formed sequence (its maximal subpart, as Unicode
// recommends) replaced by U+FFFD.
void appendRepairedUtf8(std::string& out, std::string_view text);
std::string repairUtf8(std::string_view text);

}  // namespace halcyra

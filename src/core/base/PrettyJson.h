#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace halcyra {

// The one writer for JSON files whose exact bytes are fixed (the server record, the
// diagnostics "about.json"): the pretty form of the platform the shell's design came
// from, so that files stay byte-for-byte what that form produces.
//
// - One member or element per line, two spaces of indentation per level, " : "
//   between key and value, "," at the end of every line but a container's last.
// - Object keys in ascending byte order (UTF-8 code units compared as unsigned bytes).
// - Strings: "\"" and "\\" escaped, every "/" written as "\/", backspace, form feed,
//   line feed, carriage return and tab as "\b" "\f" "\n" "\r" "\t", other control
//   characters as "\u00xx" (lower-case hex); everything else, UTF-8 included, as is.
//   Ill-formed UTF-8 is written with U+FFFD in place of each bad sequence, so the
//   output is always valid UTF-8 JSON.
// - Integers in decimal; floating-point numbers in their shortest round-trip form
//   without a trailing ".0" (2.0 prints as 2); non-finite numbers as null.
// - Empty containers print as "{", an empty line, and "}" (likewise "[" and "]"),
//   with the closing bracket indented to its level: {\n\n} at the top level.
// - No line feed after the closing bracket.
//
// Thread affinity: none (pure function). Failure: none.
std::string prettyJson(const nlohmann::json& value);

}  // namespace halcyra

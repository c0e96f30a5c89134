/*
 * Fixes the exact text prettyJson writes: two-space indents, a space on both sides of the colon,
 * keys in byte order and an empty line inside empty arrays and objects. The tests take layout and
 * numbers first, then string escapes and keys, and finally parse the output again to compare it
 * with the value it came from.
 */
#include "core/base/PrettyJson.h"

#include <gtest/gtest.h>

#include <limits>

namespace halcyra {
namespace {

using nlohmann::json;

TEST(PrettyJson, WritesTheFixedPrettyForm) {
    struct Case {
        const char* name;
        json value;
        const char* expected;
    };
    // Scalars are built with round brackets because braces can make an array of one element. In
    // json{{"a", 1}} the inner pair is taken as a key and its value, which gives an object. The
    // two integer extremes need a signed and an unsigned 64-bit type, as neither holds both.
    const Case cases[] = {
        {"scalars", json(42), "42"},
        {"negative", json(-7), "-7"},
        {"int64 extremes",
         json::array(
             {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}),
         "[\n  -9223372036854775808,\n  18446744073709551615\n]"},
        {"literals", json::array({true, false, nullptr}), "[\n  true,\n  false,\n  null\n]"},
        {"integral double loses .0", json::array({2.0, 0.5, -0.25, 1e100}),
         "[\n  2,\n  0.5,\n  -0.25,\n  1e+100\n]"},
        {"non-finite", json(std::numeric_limits<double>::infinity()), "null"},
        {"one member", json{{"a", 1}}, "{\n  \"a\" : 1\n}"},
        {"keys sorted", json::parse(R"({"port":1,"appPid":2,"Zed":3,"pid":4})"),
         "{\n  \"Zed\" : 3,\n  \"appPid\" : 2,\n  \"pid\" : 4,\n  \"port\" : 1\n}"},
        {"nested", json::parse(R"({"b":{"y":[1,{"z":null}],"x":"t"},"a":[]})"),
         "{\n"
         "  \"a\" : [\n"
         "\n"
         "  ],\n"
         "  \"b\" : {\n"
         "    \"x\" : \"t\",\n"
         "    \"y\" : [\n"
         "      1,\n"
         "      {\n"
         "        \"z\" : null\n"
         "      }\n"
         "    ]\n"
         "  }\n"
         "}"},
        {"empty object", json::object(), "{\n\n}"},
        {"empty array", json::array(), "[\n\n]"},
        {"nested empty object", json{{"k", json::object()}}, "{\n  \"k\" : {\n\n  }\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prettyJson(c.value), c.expected);
    }
}

TEST(PrettyJson, EscapesStrings) {
    struct Case {
        // A std::string can hold the case with a null character in the middle: its explicit length
        // of 5 keeps the null and the x after it.
        std::string text;
        const char* expected;
    };
    const Case cases[] = {
        {"/Applications/Halcyra.app", R"("\/Applications\/Halcyra.app")"},
        {"quote \" backslash \\", R"("quote \" backslash \\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x0b\x1f\x7f", "\"\\u0001\\u000b\\u001f\x7f\""},
        // UTF-8 is kept as it is, including characters outside the basic plane and
        // the line separators some writers escape.
        {"caf\xc3\xa9 \xf0\x9f\x99\x82 \xe2\x80\xa8",
         "\"caf\xc3\xa9 \xf0\x9f\x99\x82 \xe2\x80\xa8\""},
        // Ill-formed bytes become U+FFFD, so the file stays valid UTF-8.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(prettyJson(json(c.text)), c.expected);
    }
}

TEST(PrettyJson, KeysAreEscapedAndOrderedByBytes) {
    // "é" (0xC3 0xA9) sorts after every ASCII key; "/" in a key is escaped as well.
    const json value = {{"\xc3\xa9", 1}, {"z", 2}, {"a/b", 3}, {"B", 4}};
    // Byte order puts upper case before lower case: B is 0x42, a is 0x61 and z is 0x7A.
    EXPECT_EQ(prettyJson(value),
              "{\n  \"B\" : 4,\n  \"a\\/b\" : 3,\n  \"z\" : 2,\n  \"\xc3\xa9\" : 1\n}");
}

TEST(PrettyJson, OutputReadsBackAsTheSameValue) {
    const json value =
        json::parse(R"({"s":"a/b\"c\\\n\u0001é","n":[1,-2,3.5,true,null,{},[]],"o":{"k":{"":0}}})");
    // Values are compared rather than text, so spacing and escapes may differ from the source. The
    // empty containers show that their extra empty line is still legal white space.
    EXPECT_EQ(json::parse(prettyJson(value)), value);
}

}  // namespace
}  // namespace halcyra

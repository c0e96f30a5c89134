#include "core/base/PrettyJson.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "core/base/Utf8.h"

namespace halcyra {
namespace {

using nlohmann::json;

void appendIndent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void appendString(std::string& out, std::string_view raw) {
    // Repairing first keeps the escaping loop byte-based: after repair every byte at
    // or above 0x80 belongs to a well-formed sequence and is copied unchanged.
    const std::string text = repairUtf8(raw);
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x",
                                  static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void appendFloat(std::string& out, double number) {
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    // nlohmann's dump gives the shortest text that reads back as the same double;
    // the platform's form drops the ".0" of integral values.
    std::string text = json(number).dump();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) {
        text.resize(text.size() - 2);
    }
    out += text;
}

bool byteLess(const std::string* a, const std::string* b) {
    // std::string's comparison goes through char_traits<char>, which compares as
    // unsigned char; spelled out here because the order is part of the file format.
    return std::lexicographical_compare(
        a->begin(), a->end(), b->begin(), b->end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
}

void appendValue(std::string& out, const json& value, int level) {
    switch (value.type()) {
        case json::value_t::object: {
            std::vector<const std::string*> keys;
            keys.reserve(value.size());
            for (const auto& item : value.items()) {
                keys.push_back(&item.key());
            }
            std::sort(keys.begin(), keys.end(), byteLess);
            out += "{\n";
            for (std::size_t i = 0; i < keys.size(); ++i) {
                appendIndent(out, level + 1);
                appendString(out, *keys[i]);
                out += " : ";
                appendValue(out, value.at(*keys[i]), level + 1);
                if (i + 1 < keys.size()) {
                    out += ',';
                }
                out += '\n';
            }
            // An empty object still gets both line feeds: "{\n\n}".
            if (keys.empty()) {
                out += '\n';
            }
            appendIndent(out, level);
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += "[\n";
            for (std::size_t i = 0; i < value.size(); ++i) {
                appendIndent(out, level + 1);
                appendValue(out, value[i], level + 1);
                if (i + 1 < value.size()) {
                    out += ',';
                }
                out += '\n';
            }
            if (value.empty()) {
                out += '\n';
            }
            appendIndent(out, level);
            out += ']';
            break;
        }
        case json::value_t::string:
            appendString(out, value.get_ref<const std::string&>());
            break;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            break;
        case json::value_t::number_float:
            appendFloat(out, value.get<double>());
            break;
        case json::value_t::null:
        case json::value_t::discarded:
        case json::value_t::binary:
            // Binary values have no JSON text; nothing the shell writes holds one.
            out += "null";
            break;
    }
}

}  // namespace

std::string prettyJson(const nlohmann::json& value) {
    std::string out;
    appendValue(out, value, 0);
    return out;
}

}  // namespace halcyra

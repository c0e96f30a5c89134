/*
 * Reads the feed's JSON into release items and picks the one to offer. Parsing is strict about the
 * document's outline but lenient about its entries: readItem turns each array element into a
 * complete item or nothing, and parse keeps the complete ones. newest then relies on
 * compareBuilds, which walks two build texts part by part without converting them to integers.
 */
#include "core/update/UpdateFeed.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace halcyra {
namespace {

// A value of another type reads the same as a missing key, so callers see only a text or none.
std::optional<std::string> text(const nlohmann::json& item, const char* key) {
    const auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Required texts must say something: an empty version or signature is as missing
// as an absent one.
std::optional<std::string> requiredText(const nlohmann::json& item, const char* key) {
    auto value = text(item, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<UpdateItem> readItem(const nlohmann::json& item) {
    if (!item.is_object()) return std::nullopt;
    auto version = requiredText(item, "version");
    auto build = requiredText(item, "build");
    auto address = requiredText(item, "url");
    auto signature = requiredText(item, "edSignature");
    if (!version || !build || !address || !signature) return std::nullopt;
    auto url = Url::parse(*address);
    if (!url) return std::nullopt;
    const auto length = item.find("length");
    // 1.5 or 1e3 would be a length nobody meant; only whole numbers count.
    if (length == item.end() || !length->is_number_integer()) return std::nullopt;
    std::int64_t bytes = 0;
    // The JSON library stores a parsed whole number without a minus sign as unsigned, so the top
    // half of that range must be refused before the cast: 9223372036854775808 would otherwise turn
    // negative.
    if (length->is_number_unsigned()) {
        const auto value = length->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        bytes = static_cast<std::int64_t>(value);
    } else {
        bytes = length->get<std::int64_t>();
    }
    if (bytes <= 0) return std::nullopt;
    return UpdateItem{.version = std::move(*version),
                      .build = std::move(*build),
                      .url = std::move(*url),
                      .length = bytes,
                      .edSignature = std::move(*signature),
                      .notes = text(item, "notes").value_or("")};
}

// An empty part is not a number, so it is compared as text: in "1." against "1.0" the second part
// "" sorts before "0".
bool allDigits(std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares digit strings of any length without converting them, so a build number
// too long for an integer still orders correctly.
int compareNumbers(std::string_view a, std::string_view b) {
    // A part of zeros only has no other digit to find; min then strips it to empty, so "000"
    // equals "0".
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the greater, and at equal length text order is
    // numeric order: "0140" becomes "140" and sorts below "1000" by length.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Cuts the first part off `rest`. Afterwards `rest` is empty both for "7" and for "7.", so a
// caller who must tell them apart has to look for the dot beforehand.
std::string_view nextPart(std::string_view& rest) {
    const auto dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return part;
}

}  // namespace

std::optional<std::vector<UpdateItem>> UpdateFeed::parse(std::string_view body) {
    const auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next check.
    if (!document.is_object()) return std::nullopt;
    const auto items = document.find("items");
    if (items == document.end() || !items->is_array()) return std::nullopt;
    std::vector<UpdateItem> parsed;
    for (const auto& item : *items) {
        if (auto read = readItem(item)) parsed.push_back(std::move(*read));
    }
    // An empty list is a valid answer, distinct from none: the feed was readable but held no
    // usable item.
    return parsed;
}

std::optional<UpdateItem> UpdateFeed::newest(const std::vector<UpdateItem>& items,
                                             std::string_view currentBuild) {
    const UpdateItem* best = nullptr;
    for (const auto& item : items) {
        if (compareBuilds(item.build, currentBuild) <= 0) continue;
        // Strictly greater, so a later item of equal build does not replace an earlier one.
        if (best == nullptr || compareBuilds(item.build, best->build) > 0) best = &item;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

int UpdateFeed::compareBuilds(std::string_view a, std::string_view b) {
    // An empty text has no parts at all, not one empty part.
    bool aLeft = !a.empty();
    bool bLeft = !b.empty();
    while (aLeft && bLeft) {
        // Taken before nextPart consumes the text: whether a dot follows is what says that another
        // part remains, even an empty one.
        aLeft = a.find('.') != std::string_view::npos;
        bLeft = b.find('.') != std::string_view::npos;
        const std::string_view x = nextPart(a);
        const std::string_view y = nextPart(b);
        int order = 0;
        if (allDigits(x) && allDigits(y)) {
            order = compareNumbers(x, y);
        } else {
            const int byText = x.compare(y);
            order = byText < 0 ? -1 : byText > 0 ? 1 : 0;
        }
        if (order != 0) return order;
    }
    // All shared parts were equal. For "1.2" against "1.2.0" only the second has a part left, so
    // the result is -1.
    if (aLeft == bLeft) return 0;
    return aLeft ? 1 : -1;
}

}  // namespace halcyra

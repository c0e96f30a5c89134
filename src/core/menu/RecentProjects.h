#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/menu/MenuProject.h"

namespace halcyra {

struct PageState;
class UserDefaults;

// The projects opened most recently, newest first, never more than `limit`.
//
// Coded form: {"entries":[{"slug":...,"name":...}, ...]}, written compactly with
// members in that order; readers accept any member order.
//
// Thread affinity: none (a value).
class RecentProjects {
public:
    static constexpr std::size_t limit = 10;
    // The user default holding the coded form.
    static constexpr const char* defaultsKey = "menu.recentProjects";

    RecentProjects() = default;
    // Keeps the first `limit` entries; validates nothing and keeps duplicates.
    explicit RecentProjects(std::vector<MenuProject> entries);

    const std::vector<MenuProject>& entries() const { return entries_; }

    // `project` first, then every entry with another slug in its order, cut to the
    // limit: an older name of the same slug gives way to the new one.
    RecentProjects recording(const MenuProject& project) const;

    // Keeps, in their order, the entries whose slug the page still lists, each with
    // the page's name for it (the first one when a slug is listed twice). An empty
    // page list changes nothing, so a page that lists no projects (yet) does not
    // wipe the recents.
    RecentProjects pruned(const std::vector<MenuProject>& pageProjects) const;

    // What a page state makes of the list: pruned to its projects, then its open
    // project recorded.
    RecentProjects updated(const PageState& state) const;

    // The coded form, or none when it cannot be encoded (a name that is not
    // well-formed UTF-8, which no decoded or parsed entry has).
    std::optional<std::string> encoded() const;

    // Never fails. No bytes, bytes that are not JSON, or JSON not of the coded form
    // (one malformed entry is enough) give an empty list. Entries whose slug fails
    // the slug rule are dropped; names are kept as stored, except that they are
    // held to MenuProject::maxNameBytes and each character to its first code points
    // (cutForDisplay in Graphemes.h); the first `limit` remain.
    static RecentProjects decoded(std::optional<std::string_view> bytes);
    // The same reading of an already parsed coded form (texts that are not
    // well-formed UTF-8 count as not texts).
    static RecentProjects decodedValue(const nlohmann::json& coded);

    // The stored list: the default holds the coded form as a JSON object, or as a
    // text of its bytes. Anything else, missing or unreadable, gives an empty list;
    // reading never writes, so an unreadable value stays until a new list is stored.
    static RecentProjects load(const UserDefaults& defaults);
    // Stores the coded form, or removes the key should encoding fail (a stale list
    // must not outlive the one that replaced it). False when the list was not stored
    // or did not persist.
    bool store(UserDefaults& defaults) const;

    bool operator==(const RecentProjects&) const = default;

private:
    std::vector<MenuProject> entries_;
};

}  // namespace halcyra

#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halcyra {

// One platform of the open project that a build can be uploaded for, as the page
// reports it.
//
// Thread affinity: none (a value; `list` is pure).
struct BuildTarget {
    std::string
        id;  // the platform's identifier in the web application; sent as the upload's target
    std::string kind;   // "ios", "android", "desktop"; other kinds may occur and never match a file
    std::string label;  // display name

    friend bool operator==(const BuildTarget&, const BuildTarget&) = default;

    // What the page answered to the targets request.
    struct List {
        std::vector<BuildTarget> targets;
        std::optional<std::string> platformsPath;  // where the page manages platforms
        std::optional<std::string> error;          // none when the page answered "ok"

        friend bool operator==(const List&, const List&) = default;
    };

    // Reads the page's answer to the targets request; none means no answer came.
    //  - An object whose "ok" is the Boolean true succeeds:
    //    - "targets": an array of objects. Each with text "id" and text "kind"
    //      becomes a target, in order, labelled with its text "label" or else its
    //      kind; others are skipped. Missing, not an array, or any element not an
    //      object: no targets.
    //    - "platformsHref": the platforms path when it is a text beginning with "/";
    //      else none, so a full address never becomes a path.
    //  - Otherwise an object with a text "error" fails with that text.
    //  - Anything else fails with "The page did not answer."
    static List list(const std::optional<nlohmann::json>& answer);
};

}  // namespace halcyra

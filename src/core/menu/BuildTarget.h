#pragma once

#include <cstddef>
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

    // Page texts that reach a dialog are cut to these (see cutForDisplay in
    // Graphemes.h): labels like project names, error sentences a little longer.
    static constexpr std::size_t maxLabelLength = 200;
    static constexpr std::size_t maxLabelBytes = 8192;
    static constexpr std::size_t maxErrorLength = 1000;
    static constexpr std::size_t maxErrorBytes = 16384;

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
    //      kind (cut to the label limits); others are skipped. Missing, not an
    //      array, or any element not an object: no targets.
    //    - "platformsHref": the platforms path when it is a text beginning with one
    //      "/" that is followed by neither "/" nor "\"; else none, so that neither
    //      a full address nor one relative to the scheme ("//host/...", which
    //      browsers also read in "/\host/...") ever becomes a path.
    //  - Otherwise an object with a text "error" fails with that text, cut to the
    //    error limits.
    //  - Anything else fails with "The page did not answer."
    // Texts that are not well-formed UTF-8 count as not texts.
    static List list(const std::optional<nlohmann::json>& answer);
};

}  // namespace halcyra

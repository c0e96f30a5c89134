#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/menu/BuildTarget.h"

namespace halcyra {

// A match that found no target for the file: the kinds the file could be for
// (empty when its extension belongs to no kind).
struct NoBuildTarget {
    std::vector<std::string> kinds;

    friend bool operator==(const NoBuildTarget&, const NoBuildTarget&) = default;
};

// A match that found more than one target for the file, so the user has to choose.
struct SeveralBuildTargets {
    std::vector<BuildTarget> targets;  // in the page's order

    friend bool operator==(const SeveralBuildTargets&, const SeveralBuildTargets&) = default;
};

// What a build file may be: its size limit, the file-name extensions of each
// platform kind, and which of the project's targets a file fits.
//
// A file's extension is the text after the last "." of its last path component,
// compared in ASCII lower case; trailing "/" are ignored, since a chosen folder
// (an .app bundle) may be named with one.
//
// Thread affinity: none (constants and pure functions).
class BuildFile {
public:
    BuildFile() = delete;

    // The target a file fits, or why there is no single one.
    using Match = std::variant<NoBuildTarget, BuildTarget, SeveralBuildTargets>;

    // The largest build accepted, in bytes (200 MiB). The uploader enforces it;
    // the build-file panel names it.
    static constexpr std::int64_t maxBytes = 200LL * 1'048'576;

    // Each platform kind's file-name extensions, without the ".", in their fixed
    // order: "ios" app, ipa, zip; "android" apk, aab; "desktop" zip, app.
    static const std::map<std::string, std::vector<std::string>> extensions;

    // The union of the extensions of `kinds` (a kind without an entry adds
    // nothing), each once, in ascending byte order.
    static std::vector<std::string> allowedExtensions(const std::vector<std::string>& kinds);

    // Every kind whose extensions include the file's, in the order "ios",
    // "android", "desktop". A name without an extension fits no kind.
    static std::vector<std::string> kinds(std::string_view fileName);

    // Whether the file is an .app bundle, a folder that has to be zipped before it
    // can be uploaded.
    static bool needsZipping(const std::filesystem::path& file);

    // The targets, in the given order, whose kind is one of the file's kinds:
    // none gives NoBuildTarget with the file's kinds, one gives that target, more
    // give SeveralBuildTargets with all of them.
    static Match match(std::string_view fileName, const std::vector<BuildTarget>& targets);

    // A kind as people write it: "iOS", "Android", "desktop", "web"; any other
    // kind unchanged.
    static std::string kindName(std::string_view kind);
};

}  // namespace halcyra

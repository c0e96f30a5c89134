#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halcyra {

// What a build file may be: its size limit and the file-name extensions of each
// platform kind. Only the part the build-file panel needs lives here so far.
//
// Thread affinity: none (constants and pure functions).
class BuildFile {
public:
    BuildFile() = delete;

    // The largest build accepted, in bytes (200 MiB). The uploader enforces it;
    // the build-file panel names it.
    static constexpr std::int64_t maxBytes = 200LL * 1'048'576;

    // Each platform kind's file-name extensions, without the ".", in their fixed
    // order: "ios" app, ipa, zip; "android" apk, aab; "desktop" zip, app.
    static const std::map<std::string, std::vector<std::string>> extensions;

    // The union of the extensions of `kinds` (a kind without an entry adds
    // nothing), each once, in ascending byte order.
    static std::vector<std::string> allowedExtensions(const std::vector<std::string>& kinds);
};

}  // namespace halcyra

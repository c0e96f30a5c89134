#pragma once

#include <cstdint>
#include <string>

#include "core/base/Url.h"

namespace halcyra {

// One release the update feed offers: what it is called, how it compares with the
// running build, where its zipped bundle is and how to check the bytes fetched from
// there.
// Thread affinity: none (a value).
struct UpdateItem {
    // Shown to the person ("1.4.0").
    std::string version;
    // Compared with the running build, as dotted numbers (see UpdateFeed::compareBuilds).
    std::string build;
    // The zipped bundle.
    Url url;
    // The archive's exact size in bytes; a download of any other size is refused.
    std::int64_t length = 0;
    // Standard base64 of the Ed25519 signature of the archive's bytes.
    std::string edSignature;
    // Release notes as plain text; empty when the feed gives none.
    std::string notes;

    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

}  // namespace halcyra

#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/update/UpdateItem.h"

namespace halcyra {

// The update feed: a JSON document served at the feed address,
//   {"items": [{"version": "1.4.0", "build": "140",
//               "url": "https://example.com/Halcyra-1.4.0.zip", "length": 123456,
//               "edSignature": "<base64>", "notes": "optional text"}]}
// and the choice of the release to offer from it.
//
// No instances and no state. Thread affinity: any thread.
class UpdateFeed {
public:
    UpdateFeed() = delete;

    // The items of a feed body, in the feed's order. None when the body is not JSON,
    // not an object, or its "items" is missing or not an array. An item that is not an
    // object, lacks one of the texts "version", "build", "url" (an absolute address)
    // or "edSignature", or whose "length" is not a positive whole number, is left out:
    // one bad entry must not hide the good ones. "notes" is optional (a non-text reads
    // as none); members the feed adds later are ignored.
    static std::optional<std::vector<UpdateItem>> parse(std::string_view body);

    // The item with the greatest build above `currentBuild`, or none. Among items of
    // equal build the first in the feed wins.
    static std::optional<UpdateItem> newest(const std::vector<UpdateItem>& items,
                                            std::string_view currentBuild);

    // Orders two build texts as dotted numbers: parts split at ".", each compared as a
    // number when both are all digits ("140" < "1000", "1.2" < "1.10", "007" == "7"),
    // else as text; a build that runs out of parts first is the smaller ("1.2" <
    // "1.2.0"). Negative, zero or positive like a three-way comparison.
    static int compareBuilds(std::string_view a, std::string_view b);
};

}  // namespace halcyra

// The update feed and the update settings, as any text: a feed's items keep what
// the download relies on, the newest item is one of them and newer than the running
// build, and builds order consistently. Settings come from any info dictionary.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "FuzzSupport.h"
#include "core/base/Url.h"
#include "core/update/UpdateFeed.h"
#include "core/update/UpdateSettings.h"

using namespace halcyra;

namespace {

int sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    if (const auto items = UpdateFeed::parse(input)) {
        for (const auto& item : *items) {
            FUZZ_CHECK(item.length > 0);
            FUZZ_CHECK(Url::parse(item.url.absoluteString()).has_value());
        }
        if (const auto newest = UpdateFeed::newest(*items, "1.0")) {
            FUZZ_CHECK(std::find(items->begin(), items->end(), *newest) != items->end());
            FUZZ_CHECK(UpdateFeed::compareBuilds(newest->build, "1.0") > 0);
        }
    }
    const auto [a, b] = fuzz::twoTexts(input);
    FUZZ_CHECK(UpdateFeed::compareBuilds(a, a) == 0);
    FUZZ_CHECK(sign(UpdateFeed::compareBuilds(a, b)) == -sign(UpdateFeed::compareBuilds(b, a)));

    if (const auto key = UpdateSettings::decodePublicKey(input)) {
        FUZZ_CHECK(key->size() == UpdateSettings::publicKeySize);
    }
    if (const auto address = Url::parse(input)) (void)UpdateSettings::isAllowedFeed(*address);
    const auto info = nlohmann::json::parse(input, nullptr, false);
    if (!info.is_discarded()) {
        const UpdateSettings settings = UpdateSettings::from(info);
        if (settings.isOn()) {
            FUZZ_CHECK(settings.feed() && UpdateSettings::isAllowedFeed(*settings.feed()));
            FUZZ_CHECK(UpdateSettings::isValidPublicKey(settings.publicKey()));
        } else {
            FUZZ_CHECK(!settings.reason().empty());
        }
    }
    return 0;
}

#include "core/dictation/DictationBridgePolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace halcyra {
namespace {

const Url kApp = *Url::parse("http://127.0.0.1:31100/");

TEST(DictationBridgePolicy, AcceptsOnlyTheMainFrameOfTheAppPage) {
    struct Case {
        const char* name;
        std::optional<std::string_view> frameURL;
        bool isMainFrame;
        bool accepted;
    } cases[] = {
        {"appPage", "http://127.0.0.1:31100/projects/alpha", true, true},
        {"appPageByLocalhost", "http://localhost:31100/settings", true, true},
        {"subframeOfTheAppPage", "http://127.0.0.1:31100/embedded", false, false},
        {"otherPort", "http://127.0.0.1:31101/", true, false},
        {"otherHost", "https://example.com/", true, false},
        {"otherScheme", "https://127.0.0.1:31100/", true, false},
        {"aboutBlank", "about:blank", true, false},
        {"noAddress", std::nullopt, true, false},
        {"emptyAddress", "", true, false},
    };
    // Both conditions must hold: the subframe has a fitting address and is still refused, and
    // "otherScheme" fails on https alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DictationBridgePolicy::accepts(c.frameURL, c.isMainFrame, kApp), c.accepted);
    }
}

}  // namespace
}  // namespace halcyra

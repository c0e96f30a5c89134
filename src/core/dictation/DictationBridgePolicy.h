#pragma once

#include <optional>
#include <string_view>

#include "core/base/Url.h"

namespace halcyra {

// Who may use dictation: only the main frame of the local application page. A
// message from anywhere else is answered with `refusal` and goes no further.
//
// Thread affinity: none (pure functions).
class DictationBridgePolicy {
public:
    DictationBridgePolicy() = delete;

    // The page channel dictation commands arrive on.
    static constexpr std::string_view channel = "halcyraSpeech";
    static constexpr std::string_view refusal = "Only the local Halcyra page can use dictation.";

    // True only for the main frame (`isMainFrame`) whose address exists and has the
    // application page's origin (LinkPolicy::isAppOrigin against `appURL`). An empty
    // address counts as none.
    static bool accepts(std::optional<std::string_view> frameURL, bool isMainFrame,
                        const Url& appURL);
};

}  // namespace halcyra

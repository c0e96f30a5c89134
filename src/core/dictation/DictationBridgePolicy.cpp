#include "core/dictation/DictationBridgePolicy.h"

#include "core/shell/LinkPolicy.h"

namespace halcyra {

bool DictationBridgePolicy::accepts(std::optional<std::string_view> frameURL, bool isMainFrame,
                                    const Url& appURL) {
    // A subframe of the app page is refused too: an embedded frame must not be able
    // to switch the microphone on, whatever its origin.
    if (!isMainFrame || !frameURL || frameURL->empty()) return false;
    return LinkPolicy::isAppOrigin(*frameURL, appURL);
}

}  // namespace halcyra

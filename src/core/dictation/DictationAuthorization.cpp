#include "core/dictation/DictationAuthorization.h"

#include <string>

namespace halcyra {
namespace {

// Desktop applications reach the microphone through the sound server without any
// per-application grant, and speech recognition runs in-process on a local model, so
// there is nothing to ask and nothing that can be denied.
class DesktopAuthorization final : public DictationAuthorization {
public:
    PrivacyState microphone() const override { return PrivacyState::authorized; }
    PrivacyState speechRecognition() const override { return PrivacyState::authorized; }

    asio::awaitable<PrivacyState> request(PrivacyPane pane) override {
        co_return pane == PrivacyPane::microphone ? microphone() : speechRecognition();
    }
};

}  // namespace

std::string_view DictationAuthorization::usageDescriptionKey(PrivacyPane pane) {
    switch (pane) {
        case PrivacyPane::microphone:
            return "NSMicrophoneUsageDescription";
        case PrivacyPane::speechRecognition:
            return "NSSpeechRecognitionUsageDescription";
    }
    return "NSMicrophoneUsageDescription";
}

bool DictationAuthorization::canAsk(PrivacyPane pane, const Bundle& bundle) {
    const nlohmann::json info = bundle.infoDictionary();
    if (!info.is_object()) return false;
    const auto value = info.find(std::string(usageDescriptionKey(pane)));
    return value != info.end() && !value->is_null();
}

DictationAuthorization& DictationAuthorization::live() {
    static DesktopAuthorization authorization;
    return authorization;
}

}  // namespace halcyra

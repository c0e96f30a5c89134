/*
 * Builds the status value and turns it into JSON. The constructor works out the fields that follow
 * from its arguments, so engine and engineName start out in agreement. The status conversion
 * assigns its reason and languages straight into the object, which makes nlohmann call the two
 * smaller conversions above it.
 */
#include "core/dictation/DictationStatus.h"

#include <utility>

namespace halcyra {

DictationStatus::DictationStatus(bool available_, std::optional<DictationEngineKind> engine_,
                                 std::string locale_, std::string localeName_,
                                 PrivacyState microphone_, PrivacyState speechRecognition_,
                                 const std::optional<DictationFailure>& reason_,
                                 std::optional<std::vector<Language>> languages_)
    : available(available_),
      engine(engine_),
      locale(std::move(locale_)),
      localeName(std::move(localeName_)),
      microphone(microphone_),
      speechRecognition(speechRecognition_),
      needsSpeechRecognition(engine_ == DictationEngineKind::speechRecognizer),
      languages(std::move(languages_)) {
    if (engine) engineName = std::string(displayName(*engine));
    // Reason's constructor is explicit, so it is built in place from the failure.
    if (reason_) reason.emplace(*reason_);
}

void to_json(nlohmann::json& out, const DictationStatus::Reason& reason) {
    out = nlohmann::json::object();
    out["code"] = rawValue(reason.code);
    out["message"] = reason.message;
    if (reason.settings) out["settings"] = rawValue(*reason.settings);
}

void to_json(nlohmann::json& out, const DictationStatus::Language& language) {
    // Each inner pair starts with a string, so nlohmann makes an object here, not an array of
    // arrays.
    out = nlohmann::json{{"id", language.id}, {"name", language.name}};
}

void to_json(nlohmann::json& out, const DictationStatus& status) {
    out = nlohmann::json::object();
    out["available"] = status.available;
    if (status.engine) out["engine"] = rawValue(*status.engine);
    if (status.engineName) out["engineName"] = *status.engineName;
    out["locale"] = status.locale;
    out["localeName"] = status.localeName;
    out["onDevice"] = status.onDevice;
    out["microphone"] = rawValue(status.microphone);
    out["speechRecognition"] = rawValue(status.speechRecognition);
    out["needsSpeechRecognition"] = status.needsSpeechRecognition;
    if (status.reason) out["reason"] = *status.reason;
    // Tests presence, not size: an empty list is still written, as [].
    if (status.languages) out["languages"] = *status.languages;
}

}  // namespace halcyra

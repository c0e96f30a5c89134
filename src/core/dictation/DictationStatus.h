#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dictation/DictationEngineKind.h"
#include "core/dictation/DictationFailure.h"
#include "core/dictation/PrivacyPane.h"
#include "core/dictation/PrivacyState.h"

namespace halcyra {

// The answer to the page's status request: whether dictation can run, on which
// engine and language, the permissions, and why not when it cannot. The field
// names are the JSON keys; absent fields are left out of the JSON.
//
// Thread affinity: none (a value).
struct DictationStatus {
    // Why dictation cannot run now: a failure's three fields.
    struct Reason {
        explicit Reason(const DictationFailure& failure)
            : code(failure.code), message(failure.message), settings(failure.settings) {}

        bool operator==(const Reason&) const = default;

        DictationFailure::Code code;
        std::string message;
        std::optional<PrivacyPane> settings;
    };

    // A language the person can choose.
    struct Language {
        Language(std::string id_, std::string name_) : id(std::move(id_)), name(std::move(name_)) {}

        bool operator==(const Language&) const = default;

        std::string id;    // BCP 47 tag
        std::string name;  // display name
    };

    // Derives the rest: engineName from the engine's display name, onDevice true,
    // needsSpeechRecognition exactly for the speech recognizer, and the reason's
    // fields from `reason`.
    DictationStatus(bool available_, std::optional<DictationEngineKind> engine_,
                    std::string locale_, std::string localeName_, PrivacyState microphone_,
                    PrivacyState speechRecognition_, const std::optional<DictationFailure>& reason_,
                    std::optional<std::vector<Language>> languages_ = std::nullopt);

    bool operator==(const DictationStatus&) const = default;

    bool available;                             // an on-device engine serves the locale
    std::optional<DictationEngineKind> engine;  // none when not available
    std::optional<std::string> engineName;      // none when not available
    std::string locale;                         // BCP 47 tag of the locale used
    std::string localeName;                     // its name in the system language
    bool onDevice = true;
    PrivacyState microphone;
    PrivacyState speechRecognition;
    bool needsSpeechRecognition;
    std::optional<Reason> reason;
    std::optional<std::vector<Language>> languages;  // only when asked for
};

// nlohmann's conversion hooks: absent fields are left out.
void to_json(nlohmann::json& out, const DictationStatus::Reason& reason);
void to_json(nlohmann::json& out, const DictationStatus::Language& language);
void to_json(nlohmann::json& out, const DictationStatus& status);

}  // namespace halcyra

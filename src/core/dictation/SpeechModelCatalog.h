#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/dictation/Locale.h"

namespace halcyra {

// One PocketSphinx model: the three files recognition of one language needs.
struct SpeechModel {
    Locale locale;                        // from the folder's name: "en-us" is en-US
    std::filesystem::path folder;         // ROOT/en-us
    std::filesystem::path acousticModel;  // ROOT/en-us/en-us, a folder holding "mdef"
    std::filesystem::path languageModel;  // ROOT/en-us/en-us.lm.bin
    std::filesystem::path dictionary;     // ROOT/en-us/en-us.dict or cmudict-en-us.dict

    bool operator==(const SpeechModel&) const = default;
};

// The speech models on this computer, and so the languages the on-device engines can
// recognize. A model is a folder named by its language's BCP 47 tag in any letter
// case ("en-us") inside one of the roots, holding the acoustic model folder of the
// same name (with its "mdef" file), the language model NAME.lm.bin and the
// pronunciation dictionary NAME.dict (or cmudict-NAME.dict, as the English model is
// shipped). A folder lacking any of the three is no model.
//
// Read afresh at every call. Thread affinity: any thread (reads the file system;
// a missing or unreadable root simply holds no model).
class SpeechModelCatalog {
public:
    // Where the system's PocketSphinx packages put their models.
    static constexpr std::string_view systemModelFolder = "/usr/share/pocketsphinx/model";

    explicit SpeechModelCatalog(
        std::vector<std::filesystem::path> roots = {std::filesystem::path(systemModelFolder)})
        : roots_(std::move(roots)) {}

    const std::vector<std::filesystem::path>& roots() const { return roots_; }

    // Every complete model: root by root, each root's folders in name order. A tag
    // already found in an earlier root hides the same tag in later ones.
    std::vector<SpeechModel> models() const;

    // The languages of models(), in the same order.
    std::vector<Locale> locales() const;

    // The first model whose language is equivalent to `locale` (Locale::isEquivalent:
    // "en" and "en_US.UTF-8"'s "en_US" find en-US, "en-GB" does not); none without one.
    std::optional<SpeechModel> model(const Locale& locale) const;

private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace halcyra

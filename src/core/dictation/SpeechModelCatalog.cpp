/*
 * Turns folders on disk into complete speech models by checking names and files, without opening a
 * model. Each root's subfolders are listed in sorted order, then accepted only if the name parses
 * as a language tag and all required files exist. The locale and model lookups both rescan through
 * the same listing, so they agree on order and on which duplicate wins. Nothing is cached.
 */
#include "core/dictation/SpeechModelCatalog.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <system_error>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

bool isFile(const fs::path& path) {
    // With an error code, a missing or unreadable path answers false instead of throwing.
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

// A folder name that is a whole BCP 47 tag whose language has two or three letters, as
// every ISO 639 language has; anything else ("README", which BCP 47's syntax would
// take for a registered language, "en_us", a half-readable tag) is no model's language.
bool isLanguageTag(const std::string& name) {
    std::array<char, ULOC_FULLNAME_CAPACITY> buffer{};
    int32_t parsed = 0;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = uloc_forLanguageTag(
        name.c_str(), buffer.data(), static_cast<int32_t>(buffer.size()), &parsed, &status);
    // ICU can succeed after reading only a leading part of the name, so the parsed length must
    // cover all of it. An unterminated result is merely a warning to U_FAILURE, yet the next call
    // needs a terminated string.
    if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING || length <= 0 ||
        parsed != static_cast<int32_t>(name.size())) {
        return false;
    }
    std::array<char, ULOC_LANG_CAPACITY> language{};
    status = U_ZERO_ERROR;
    const int32_t languageLength = uloc_getLanguage(buffer.data(), language.data(),
                                                    static_cast<int32_t>(language.size()), &status);
    return U_SUCCESS(status) && (languageLength == 2 || languageLength == 3);
}

std::optional<SpeechModel> readModel(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (!isLanguageTag(name)) return std::nullopt;

    // Only the locale is normalized; paths keep the folder's spelling because file names may be
    // case-sensitive.
    SpeechModel model{
        Locale(Locale(name).languageTag()), folder, folder / name, folder / (name + ".lm.bin"), {}};
    if (!isFile(model.acousticModel / "mdef") || !isFile(model.languageModel)) {
        return std::nullopt;
    }
    // NAME.dict wins when both dictionaries exist.
    for (const std::string& dictionary : {name + ".dict", "cmudict-" + name + ".dict"}) {
        if (isFile(folder / dictionary)) {
            model.dictionary = folder / dictionary;
            return model;
        }
    }
    return std::nullopt;
}

std::vector<fs::path> foldersIn(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) return folders;
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
        // A failure midway keeps the folders already found.
        if (error) break;
        if (isFolder(it->path())) folders.push_back(it->path());
    }
    // Directory order is unspecified; sorting makes the winner among same-tag folders predictable:
    // "en-US" precedes "en-us".
    std::sort(folders.begin(), folders.end());
    return folders;
}

}  // namespace

std::vector<SpeechModel> SpeechModelCatalog::models() const {
    std::vector<SpeechModel> models;
    std::set<std::string> tags;
    for (const fs::path& root : roots_) {
        for (const fs::path& folder : foldersIn(root)) {
            auto model = readModel(folder);
            // The tag is recorded only for a complete model, so a broken folder never hides a
            // usable one in a later root.
            if (model && tags.insert(model->locale.identifier()).second) {
                models.push_back(std::move(*model));
            }
        }
    }
    return models;
}

std::vector<Locale> SpeechModelCatalog::locales() const {
    std::vector<Locale> locales;
    for (SpeechModel& model : models()) locales.push_back(std::move(model.locale));
    return locales;
}

std::optional<SpeechModel> SpeechModelCatalog::model(const Locale& locale) const {
    for (SpeechModel& model : models()) {
        if (model.locale.isEquivalent(locale)) return std::move(model);
    }
    return std::nullopt;
}

}  // namespace halcyra

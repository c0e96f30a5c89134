#include "core/menu/BuildFile.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>

namespace halcyra {
namespace {

// The order kinds are reported in; the map of extensions is ordered by name,
// which would put "android" first.
constexpr std::array<std::string_view, 3> kindOrder = {"ios", "android", "desktop"};

std::string asciiLower(std::string_view text) {
    std::string lowered(text);
    // Only ASCII letters fold: file names are bytes in no known encoding, and a
    // locale-aware fold could turn a foreign letter into a match.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// kinds() and needsZipping() share this so that a folder counted as an iOS or
// desktop build is also the one that gets zipped.
std::string extensionOf(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return asciiLower(name.substr(dot + 1));
}

}  // namespace

const std::map<std::string, std::vector<std::string>> BuildFile::extensions = {
    {"ios", {"app", "ipa", "zip"}},
    {"android", {"apk", "aab"}},
    {"desktop", {"zip", "app"}},
};

std::vector<std::string> BuildFile::allowedExtensions(const std::vector<std::string>& kinds) {
    std::set<std::string> unique;
    for (const auto& kind : kinds) {
        if (auto entry = extensions.find(kind); entry != extensions.end()) {
            unique.insert(entry->second.begin(), entry->second.end());
        }
    }
    // std::set orders by std::string's operator<, i.e. by bytes, which is the
    // ascending text order for these ASCII names.
    return {unique.begin(), unique.end()};
}

std::vector<std::string> BuildFile::kinds(std::string_view fileName) {
    const std::string extension = extensionOf(fileName);
    std::vector<std::string> result;
    if (extension.empty()) return result;
    for (const auto kind : kindOrder) {
        const auto& own = extensions.at(std::string(kind));
        if (std::find(own.begin(), own.end(), extension) != own.end()) {
            result.emplace_back(kind);
        }
    }
    return result;
}

bool BuildFile::needsZipping(const std::filesystem::path& file) {
    return extensionOf(file.native()) == "app";
}

BuildFile::Match BuildFile::match(std::string_view fileName,
                                  const std::vector<BuildTarget>& targets) {
    std::vector<std::string> fileKinds = kinds(fileName);
    std::vector<BuildTarget> fitting;
    std::copy_if(targets.begin(), targets.end(), std::back_inserter(fitting),
                 [&](const BuildTarget& target) {
                     return std::find(fileKinds.begin(), fileKinds.end(), target.kind) !=
                            fileKinds.end();
                 });
    if (fitting.empty()) return NoBuildTarget{std::move(fileKinds)};
    if (fitting.size() == 1) return std::move(fitting.front());
    return SeveralBuildTargets{std::move(fitting)};
}

std::string BuildFile::kindName(std::string_view kind) {
    if (kind == "ios") return "iOS";
    if (kind == "android") return "Android";
    // "desktop" and "web" already read as they should; unknown kinds are shown
    // as the page named them.
    return std::string(kind);
}

}  // namespace halcyra

#include "core/menu/BuildFile.h"

#include <algorithm>
#include <set>

namespace halcyra {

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

}  // namespace halcyra

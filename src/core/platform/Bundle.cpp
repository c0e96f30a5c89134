#include "core/platform/Bundle.h"

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <system_error>

namespace halcyra {
namespace {

// Info dictionaries are a few kilobytes; anything far larger is not one and is
// not worth reading into memory.
constexpr std::uintmax_t kMaxPropertyListBytes = 16 * 1024 * 1024;

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

std::string takeString(char* text) {
    // libplist hands out malloc'd strings that the caller frees.
    std::string result = text != nullptr ? text : "";
    std::free(text);  // NOLINT(cppcoreguidelines-no-malloc)
    return result;
}

nlohmann::json convert(plist_t node, int depth) {
    if (node == nullptr || depth > 64) return nullptr;
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return value != 0;
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return value;
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return value;
        }
        case PLIST_STRING: {
            char* value = nullptr;
            plist_get_string_val(node, &value);
            return takeString(value);
        }
        case PLIST_ARRAY: {
            auto array = nlohmann::json::array();
            const uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                array.push_back(convert(plist_array_get_item(node, i), depth + 1));
            }
            return array;
        }
        case PLIST_DICT: {
            auto object = nlohmann::json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            while (iter != nullptr) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (key == nullptr) break;
                object[takeString(key)] = convert(value, depth + 1);
            }
            std::free(iter);  // NOLINT(cppcoreguidelines-no-malloc)
            return object;
        }
        case PLIST_DATE: {
            int32_t sec = 0;
            int32_t usec = 0;
            plist_get_date_val(node, &sec, &usec);
            // libplist counts from 2001-01-01, the property-list epoch.
            return nlohmann::json{{"$date", static_cast<double>(sec) + 978307200.0 + usec / 1e6}};
        }
        case PLIST_DATA: {
            char* bytes = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &bytes, &length);
            std::free(bytes);  // NOLINT(cppcoreguidelines-no-malloc)
            return nlohmann::json{{"$data", length}};
        }
        default:
            return nullptr;
    }
}

}  // namespace

nlohmann::json readPropertyListDictionary(const std::filesystem::path& file) {
    try {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec || size == 0 || size > kMaxPropertyListBytes) return nlohmann::json::object();
        std::ifstream in(file, std::ios::binary);
        if (!in) return nlohmann::json::object();
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.empty()) return nlohmann::json::object();

        plist_t root = nullptr;
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
        PlistPtr owner(root);
        if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
            return nlohmann::json::object();
        }
        return convert(root, 0);
    } catch (...) {
        // Allocation failure or a stream error: an unreadable dictionary is an empty one.
        return nlohmann::json::object();
    }
}

AppBundle::AppBundle(std::optional<std::filesystem::path> appFolder)
    : folder_(std::move(appFolder)) {}

std::optional<std::filesystem::path> AppBundle::resourcesPath() const {
    if (!folder_) return std::nullopt;
    auto resources = *folder_ / "Contents" / "Resources";
    std::error_code ec;
    if (!std::filesystem::is_directory(resources, ec)) return std::nullopt;
    return resources;
}

nlohmann::json AppBundle::infoDictionary() const {
    if (!folder_) return nlohmann::json::object();
    return readPropertyListDictionary(*folder_ / "Contents" / "Info.plist");
}

std::optional<std::filesystem::path> bundleFolderForExecutable(const std::filesystem::path& exe) {
    const auto macos = exe.parent_path();
    const auto contents = macos.parent_path();
    const auto app = contents.parent_path();
    if (exe.filename().empty() || macos.filename() != "MacOS" ||
        contents.filename() != "Contents" || app.extension() != ".app" || app.stem().empty()) {
        return std::nullopt;
    }
    return app;
}

const Bundle& mainBundle() {
    static const AppBundle bundle = [] {
        std::error_code ec;
        // /proc/self/exe resolves symbolic links, so a link to the executable placed
        // on the search path still finds the bundle it belongs to.
        const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return AppBundle(ec ? std::nullopt : bundleFolderForExecutable(exe));
    }();
    return bundle;
}

}  // namespace halcyra

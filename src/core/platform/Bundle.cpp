#include "core/platform/Bundle.h"

#include <plist/plist.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/base/FdIo.h"

namespace halcyra {
namespace {

// Info dictionaries are a few kilobytes; anything far larger is not one and is
// not worth reading into memory.
constexpr std::size_t kMaxPropertyListBytes = 16 * 1024 * 1024;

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

// libplist 2.2 aborts the process (an assert on the text's length) when asked for a
// key or string holding U+0000 through plist_get_key_val or plist_get_string_val,
// and a binary property list's UTF-16 text can hold one. Strings are read through
// plist_get_string_ptr, with their length; a key has no such accessor, but libplist's
// XML writer writes it with its full length, so a NUL byte in that text gives it away.
bool keyHoldsNul(plist_t key) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(key, &xml, &length);
    const bool nul = xml == nullptr || std::memchr(xml, '\0', length) != nullptr;
    plist_to_xml_free(xml);
    return nul;
}

// Text holding U+0000 makes the whole dictionary unusable (none): no reader of an
// info dictionary expects it, and the libraries that take these values on
// (environment variables, C strings) would cut it short without a word.
std::optional<nlohmann::json> convert(plist_t node, int depth) {
    if (node == nullptr || depth > 64) return nlohmann::json();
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
            uint64_t length = 0;
            const char* value = plist_get_string_ptr(node, &length);
            if (value == nullptr) return nlohmann::json();
            if (std::memchr(value, '\0', length) != nullptr) return std::nullopt;
            return std::string(value, length);
        }
        case PLIST_ARRAY: {
            auto array = nlohmann::json::array();
            const uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i) {
                auto item = convert(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                array.push_back(std::move(*item));
            }
            return array;
        }
        case PLIST_DICT: {
            auto object = nlohmann::json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            const std::unique_ptr<void, decltype(&std::free)> ownIter(iter, &std::free);
            while (iter != nullptr) {
                // The value first, without its key: the key is checked before it is read.
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, nullptr, &value);
                if (value == nullptr) break;
                plist_t key = plist_dict_item_get_key(value);
                if (key == nullptr || keyHoldsNul(key)) return std::nullopt;
                char* name = nullptr;
                plist_get_key_val(key, &name);
                const std::string text = takeString(name);
                auto converted = convert(value, depth + 1);
                if (!converted) return std::nullopt;
                object[text] = std::move(*converted);
            }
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
            return nlohmann::json();
    }
}

}  // namespace

nlohmann::json readPropertyListDictionary(const std::filesystem::path& file) {
    try {
        // A regular file only, never waited on (a FIFO in its place), and capped.
        const auto bytes = readRegularFile(file, kMaxPropertyListBytes);
        if (!bytes || bytes->empty()) return nlohmann::json::object();

        plist_t root = nullptr;
        plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
        PlistPtr owner(root);
        if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) {
            return nlohmann::json::object();
        }
        return convert(root, 0).value_or(nlohmann::json::object());
    } catch (...) {
        // Out of memory: an unreadable dictionary is an empty one.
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

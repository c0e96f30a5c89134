#include "core/platform/UserAccount.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace halcyra {
namespace {

struct PasswdEntry {
    std::string home;
    std::string name;
};

PasswdEntry passwdEntry() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr) return {};
    return {result->pw_dir ? result->pw_dir : "", result->pw_name ? result->pw_name : ""};
}

}  // namespace

std::filesystem::path userHomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (auto entry = passwdEntry(); !entry.home.empty()) return entry.home;
    return "/";
}

std::string userLoginName() {
    if (auto entry = passwdEntry(); !entry.name.empty()) return entry.name;
    if (const char* user = std::getenv("USER"); user != nullptr && user[0] != '\0') return user;
    return std::to_string(::getuid());
}

std::filesystem::path userTemporaryDirectory() {
    // g_get_tmp_dir caches its answer for the process, which is what the shell wants:
    // every child sees the same folder even if TMPDIR is changed later.
    return g_get_tmp_dir();
}

}  // namespace halcyra

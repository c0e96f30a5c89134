#include "core/platform/ProcessEnvironment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;  // NOLINT: POSIX

namespace halcyra {
namespace {

class LinuxProcessEnvironment final : public ProcessEnvironment {
public:
    EnvironmentMap snapshot() const override {
        EnvironmentMap result;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const char* text = *entry;
            const char* equals = std::strchr(text, '=');
            // An entry without "=" is not a variable; the first one of a repeated name
            // is what getenv() would answer, so keep that.
            if (equals == nullptr || equals == text) continue;
            result.emplace(std::string(text, equals), std::string(equals + 1));
        }
        return result;
    }

    std::optional<std::string> get(const std::string& name) const override {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    }

    void unset(const std::string& name) override {
        // unsetenv removes every entry of the name, so no duplicate survives.
        ::unsetenv(name.c_str());
    }
};

}  // namespace

ProcessEnvironment& processEnvironment() {
    static LinuxProcessEnvironment instance;
    return instance;
}

}  // namespace halcyra

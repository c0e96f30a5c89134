/*
 * Turns an environment map and an optional bundle folder into the shell's file locations, without
 * testing whether anything exists there. An override goes through overridePath, which pins it to
 * the current folder; where there is none, the runtimes and the server script fall back to places
 * below resources, and the logs follow home. live() works this out on first use and hands out that
 * one result afterwards.
 */
#include "core/supervision/Paths.h"

#include <system_error>

#include "core/platform/Bundle.h"
#include "core/platform/UserAccount.h"
#include "core/supervision/LaunchEnvironment.h"

namespace halcyra {
namespace {

std::filesystem::path absolutePath(const std::filesystem::path& path) {
    std::error_code ec;
    auto result = std::filesystem::absolute(path, ec);
    // If the path cannot be made absolute it comes back as given; no error is reported.
    return ec ? path : result;
}

std::optional<std::filesystem::path> overridePath(const EnvironmentMap& environment,
                                                  const char* name) {
    auto it = environment.find(name);
    // A variable that is set but empty counts as not set, so the default applies.
    if (it == environment.end() || it->second.empty()) return std::nullopt;
    // Children run in other working folders, so a relative override is pinned to
    // the folder the shell was started in, once, here.
    return absolutePath(it->second);
}

}  // namespace

Paths::Paths(const EnvironmentMap& environment,
             const std::optional<std::filesystem::path>& bundleResourceURL) {
    std::error_code ec;
    resources = overridePath(environment, "HALCYRA_RESOURCES")
                    .value_or(bundleResourceURL ? absolutePath(*bundleResourceURL)
                                                : std::filesystem::current_path(ec));
    home = overridePath(environment, "HALCYRA_HOME").value_or(defaultDataFolder(environment));
    // Needs resources settled first: with HALCYRA_RESOURCES=/opt/r and no override of its own,
    // node becomes /opt/r/node.
    node = overridePath(environment, "HALCYRA_NODE").value_or(resources / "node");
    webServerJs = overridePath(environment, "HALCYRA_WEB_SERVER_JS")
                      .value_or(resources / "web" / "server.js");
    python = overridePath(environment, "HALCYRA_PYTHON")
                 .value_or(resources / "python" / "bin" / "python");
    logs = home / "logs";
}

const Paths& Paths::live() {
    static const Paths instance(LaunchEnvironment::live().environment,
                                mainBundle().resourcesPath());
    return instance;
}

std::filesystem::path Paths::defaultDataFolder(const EnvironmentMap& environment) {
    // The XDG rule: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (auto it = environment.find("XDG_DATA_HOME");
        it != environment.end() && !it->second.empty() && it->second.front() == '/') {
        return std::filesystem::path(it->second) / "Halcyra";
    }
    return userHomeDirectory() / ".local" / "share" / "Halcyra";
}

}  // namespace halcyra

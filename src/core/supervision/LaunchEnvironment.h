#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/Url.h"
#include "core/platform/ProcessEnvironment.h"
#include "core/platform/UserDefaults.h"

namespace halcyra {

// What the shell takes from its launch environment, decided once per process:
// which of the six developer overrides are honoured (debug builds, or the user
// default "HalcyraDeveloperOverrides" on), which are ignored, and the environment
// without the ignored and the empty ones.
//
// Thread affinity: an immutable value, readable from any thread.
struct LaunchEnvironment {
    static constexpr std::array<std::string_view, 6> overrideNames{
        "HALCYRA_HOME",          "HALCYRA_RESOURCES", "HALCYRA_NODE",
        "HALCYRA_WEB_SERVER_JS", "HALCYRA_PYTHON",    "HALCYRA_DEV_URL"};
    static constexpr std::string_view developerSwitchKey = "HalcyraDeveloperOverrides";
#ifdef HALCYRA_DEBUG_BUILD
    static constexpr bool isDebugBuild = true;
#else
    static constexpr bool isDebugBuild = false;
#endif

    // The launch environment less every ignored override and every empty one.
    EnvironmentMap environment;
    // Honoured override name to its non-empty value.
    std::map<std::string, std::string> honoured;
    // Overrides present with a value but not honoured, sorted ascending.
    std::vector<std::string> ignored;
    bool developerMode = false;

    LaunchEnvironment(const EnvironmentMap& inherited, bool developerMode);

    // Built on first use from the process environment and the standard user
    // defaults; never rebuilt (so it still lists what a later scrub removed).
    static const LaunchEnvironment& live();

    static bool developerSwitchOn(const UserDefaults& defaults, bool isDebugBuild);

    std::vector<std::string> honouredNames() const;
    // The honoured "HALCYRA_DEV_URL" as an address; none when not honoured or unparseable.
    std::optional<Url> devURL() const;
    // Unsets every ignored name so that nothing started later inherits it. Call once,
    // on the main thread during start-up, before any child or tool starts.
    void scrubProcessEnvironment(ProcessEnvironment& process = processEnvironment()) const;
    // The start-up report for app.log, one entry per line, in order.
    std::vector<std::string> logLines(const std::filesystem::path& home) const;
    // The notice shown over the page while overrides are honoured, or none.
    std::optional<std::string> notice(const std::filesystem::path& home) const;
};

}  // namespace halcyra

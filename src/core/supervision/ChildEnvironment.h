#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/platform/Bundle.h"
#include "core/platform/ProcessEnvironment.h"
#include "core/supervision/Paths.h"

namespace halcyra {

// The build a bundle was made from: its git commit and build time, each optional.
struct BuildDescription {
    std::optional<std::string> sha;
    std::optional<std::string> builtAt;
    friend bool operator==(const BuildDescription&, const BuildDescription&) = default;
};

// The complete environment of the web server, the worker and the setup check
// (built fresh; nothing of the shell's own environment leaks through except what
// is named here), the Android SDK lookup, and the bundle's version keys.
// Thread affinity: any thread; reads the bundle, the file system and the account.
class ChildEnvironment {
public:
    ChildEnvironment() = delete;

    // The only launch-environment variables copied into the children (when not empty).
    static constexpr std::array<std::string_view, 1> passedThrough{"HALCYRA_WORKFLOW_PAIRING"};

    struct Inputs {
        explicit Inputs(Paths childPaths) : paths(std::move(childPaths)) {}

        Paths paths;
        int port = 0;
        int parentPid = 0;
        std::optional<std::filesystem::path> androidSdk;
        std::optional<std::string> appVersion;
        BuildDescription appBuild;
        std::optional<std::string> appBuildNumber;
        // The launch environment (LaunchEnvironment::environment).
        EnvironmentMap inherited;
        // The honoured override names, sorted.
        std::vector<std::string> overrides;
        std::optional<std::string> serviceURL;
        bool release = false;
    };

    static EnvironmentMap make(const Inputs& inputs);

    // "Android/Sdk" in the given home folder when it is a folder (a link to one counts).
    static std::optional<std::filesystem::path> detectAndroidSdk(const std::string& home);

    // Bundle info keys, read at each call; a value of another type counts as missing.
    static std::optional<std::string> bundleVersion(
        const Bundle& bundle);  // CFBundleShortVersionString
    static std::optional<std::string> bundleBuildNumber(const Bundle& bundle);  // CFBundleVersion
    static BuildDescription bundleBuild(const Bundle& bundle);  // HalcyraGitSHA, HalcyraBuiltAt
    // HalcyraServiceURL with spaces and tabs trimmed from both ends; may be empty.
    static std::optional<std::string> bundleServiceURL(const Bundle& bundle);
    // HalcyraRelease when it is a Boolean, else false.
    static bool bundleIsRelease(const Bundle& bundle);
};

}  // namespace halcyra

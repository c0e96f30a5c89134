/*
 * Assembles a fresh variable map for child processes and supplies helpers that can fill some of
 * its inputs. The bundle readers turn info keys into optional values, and the SDK lookup turns a
 * home folder into an optional path. `make` does not call them: it works from the values already
 * placed in `Inputs`, plus the account's home, login name and temporary directory. It writes the
 * fixed entries first, then the optional ones, then the variables passed through from the launch
 * environment, so a later step wins over an earlier one on the same name.
 */
#include "core/supervision/ChildEnvironment.h"

#include <system_error>

#include "core/platform/UserAccount.h"

namespace halcyra {
namespace {

std::optional<std::string> textValue(const nlohmann::json& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty value is treated like a missing one, so a child sees the variable either unset or with
// text in it.
void putIfPresent(EnvironmentMap& env, const char* name, const std::optional<std::string>& value) {
    if (value && !value->empty()) env[name] = *value;
}

}  // namespace

EnvironmentMap ChildEnvironment::make(const Inputs& in) {
    const std::string home = userHomeDirectory().string();
    const std::string port = std::to_string(in.port);

    // The bundle's own runtimes come first so that "python" and "node" in the
    // children's scripts mean the ones they were shipped with. Linuxbrew's prefix
    // stands where a user-installed tool (adb, git) is most often found.
    std::vector<std::string> search{
        (in.paths.resources / "python" / "bin").string(),
        "/home/linuxbrew/.linuxbrew/bin",
        "/usr/local/bin",
        home + "/.local/bin",
        "/usr/bin",
        "/bin",
        "/usr/sbin",
        "/sbin",
        (in.paths.resources / "node-bin").string(),
    };
    // Appended last, so an adb found in an earlier folder takes precedence over the SDK's own
    // copy.
    if (in.androidSdk) search.push_back((*in.androidSdk / "platform-tools").string());
    std::string path;
    for (const auto& entry : search) {
        // The separator goes only between entries: an empty PATH element would make lookups search
        // the current directory.
        if (!path.empty()) path += ':';
        path += entry;
    }

    EnvironmentMap env{
        {"HOME", home},
        {"USER", userLoginName()},
        {"TMPDIR", userTemporaryDirectory().string()},
        {"PATH", path},
        {"HALCYRA_HOME", in.paths.home.string()},
        {"HALCYRA_DB_DIR", (in.paths.home / "db").string()},
        {"HALCYRA_APP_RESOURCES", in.paths.resources.string()},
        {"HALCYRA_PYTHON", in.paths.python.string()},
        {"HALCYRA_MCP_CONFIG", (in.paths.home / "mcp.json").string()},
        {"PORT", port},
        {"HOSTNAME", "127.0.0.1"},
        {"QA_SITE_URL", "http://127.0.0.1:" + port},
        {"NODE_ENV", "production"},
        {"HALCYRA_PARENT_PID", std::to_string(in.parentPid)},
        {"LANG", "en_US.UTF-8"},
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONFAULTHANDLER", "1"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
    };

    putIfPresent(env, "HALCYRA_APP_VERSION", in.appVersion);
    putIfPresent(env, "HALCYRA_APP_BUILD_NUMBER", in.appBuildNumber);
    putIfPresent(env, "HALCYRA_APP_BUILD", in.appBuild.sha);
    putIfPresent(env, "HALCYRA_APP_BUILT_AT", in.appBuild.builtAt);
    putIfPresent(env, "HALCYRA_SERVICE_URL", in.serviceURL);
    // When false the variable is left out rather than set to "0", so its mere presence carries the
    // meaning.
    if (in.release) env["HALCYRA_RELEASE"] = "1";
    if (in.androidSdk) {
        env["ANDROID_HOME"] = in.androidSdk->string();
        env["ANDROID_SDK_ROOT"] = in.androidSdk->string();
    }
    if (!in.overrides.empty()) {
        std::string joined;
        for (const auto& name : in.overrides) {
            // Names "a" and "b" give "a,b"; a single name gets no comma.
            if (!joined.empty()) joined += ',';
            joined += name;
        }
        env["HALCYRA_DEV_OVERRIDES"] = joined;
    }
    for (const auto name : passedThrough) {
        auto it = in.inherited.find(std::string(name));
        if (it != in.inherited.end() && !it->second.empty()) env[it->first] = it->second;
    }
    return env;
}

std::optional<std::filesystem::path> ChildEnvironment::detectAndroidSdk(const std::string& home) {
    const auto sdk = std::filesystem::path(home) / "Android" / "Sdk";
    // With the error code overload a failed lookup, such as an unreadable parent folder, yields
    // none instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(sdk, ec)) return std::nullopt;
    return sdk;
}

std::optional<std::string> ChildEnvironment::bundleVersion(const Bundle& bundle) {
    return textValue(bundle.infoDictionary(), "CFBundleShortVersionString");
}

std::optional<std::string> ChildEnvironment::bundleBuildNumber(const Bundle& bundle) {
    return textValue(bundle.infoDictionary(), "CFBundleVersion");
}

BuildDescription ChildEnvironment::bundleBuild(const Bundle& bundle) {
    const auto info = bundle.infoDictionary();
    return {textValue(info, "HalcyraGitSHA"), textValue(info, "HalcyraBuiltAt")};
}

std::optional<std::string> ChildEnvironment::bundleServiceURL(const Bundle& bundle) {
    auto value = textValue(bundle.infoDictionary(), "HalcyraServiceURL");
    if (!value) return std::nullopt;
    const auto first = value->find_first_not_of(" \t");
    // Text of blanks alone gives an empty string, distinct from the none of a missing key, though
    // `putIfPresent` drops both.
    if (first == std::string::npos) return std::string();
    const auto last = value->find_last_not_of(" \t");
    // Inner blanks survive: for " a b" followed by a tab, first is 1 and last is 3, so three
    // characters, "a b", are kept.
    return value->substr(first, last - first + 1);
}

bool ChildEnvironment::bundleIsRelease(const Bundle& bundle) {
    const auto info = bundle.infoDictionary();
    auto it = info.find("HalcyraRelease");
    // The type is checked before reading, so the text "true" or the number 1 counts as false.
    return it != info.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace halcyra

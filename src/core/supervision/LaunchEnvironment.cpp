/*
 * Splits the launch environment's developer overrides into honoured and ignored ones, then reports
 * the outcome. The constructor does all the deciding, and the const methods only read its results,
 * so log, notice and scrub agree with each other. The shared instance takes its snapshot before
 * its own scrub can run, which is why the ignored names are still known afterwards. Scrubbing
 * changes the process environment passed in, not the stored copy.
 */
#include "core/supervision/LaunchEnvironment.h"

#include <algorithm>

namespace halcyra {
namespace {

std::string join(const std::vector<std::string>& names, std::string_view separator) {
    std::string result;
    for (const auto& name : names) {
        if (!result.empty()) result += separator;
        result += name;
    }
    return result;
}

}  // namespace

// Works on a copy, so `inherited` stays untouched. Variables outside overrideNames pass through
// unchanged in either mode.
LaunchEnvironment::LaunchEnvironment(const EnvironmentMap& inherited, bool developerModeOn)
    : environment(inherited), developerMode(developerModeOn) {
    for (const auto name : overrideNames) {
        const std::string key(name);
        auto it = environment.find(key);
        if (it == environment.end()) continue;
        if (it->second.empty()) {
            // An empty override means nothing in any mode; dropping it keeps it from
            // reaching anything as an empty path.
            environment.erase(it);
        } else if (developerMode) {
            // The entry also stays in `environment`, so whatever is started with that map still
            // sees the override.
            honoured[key] = it->second;
        } else {
            environment.erase(it);
            ignored.push_back(key);
        }
    }
    // overrideNames is not alphabetical (RESOURCES comes before NODE), so the order of discovery
    // would break the sorted promise.
    std::sort(ignored.begin(), ignored.end());
}

const LaunchEnvironment& LaunchEnvironment::live() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static const LaunchEnvironment instance(
        processEnvironment().snapshot(), developerSwitchOn(standardUserDefaults(), isDebugBuild));
    return instance;
}

bool LaunchEnvironment::developerSwitchOn(const UserDefaults& defaults, bool debugBuild) {
    return debugBuild || defaults.boolValue(std::string(developerSwitchKey));
}

std::vector<std::string> LaunchEnvironment::honouredNames() const {
    std::vector<std::string> names;
    names.reserve(honoured.size());
    for (const auto& entry : honoured) names.push_back(entry.first);  // a map is already sorted
    return names;
}

std::optional<Url> LaunchEnvironment::devURL() const {
    auto it = honoured.find("HALCYRA_DEV_URL");
    if (it == honoured.end()) return std::nullopt;
    return Url::parse(it->second);
}

void LaunchEnvironment::scrubProcessEnvironment(ProcessEnvironment& process) const {
    for (const auto& name : ignored) process.unset(name);
}

std::vector<std::string> LaunchEnvironment::logLines(const std::filesystem::path& home) const {
    std::vector<std::string> lines;
    for (const auto& [name, value] : honoured) {
        lines.push_back("developer override " + name + "=" + value + " honoured");
    }
    if (!ignored.empty()) {
        lines.push_back("ignored " + join(ignored, ", ") +
                        " from the launch environment (this is a release build and "
                        "HalcyraDeveloperOverrides is off)");
    }
    lines.push_back("data folder: " + home.string() + " (" +
                    (honoured.count("HALCYRA_HOME") ? "HALCYRA_HOME override" : "default") + ")");
    return lines;
}

std::optional<std::string> LaunchEnvironment::notice(const std::filesystem::path& home) const {
    if (honoured.empty()) return std::nullopt;
    // An honoured address that does not parse falls through to the data folder text, where
    // HALCYRA_DEV_URL is then listed under "Also overridden".
    if (auto url = devURL()) {
        return "Developer override: Halcyra shows " + url->absoluteString() +
               " (HALCYRA_DEV_URL) and starts nothing of its own.";
    }
    const bool homeOverridden = honoured.count("HALCYRA_HOME") > 0;
    std::string text = "Developer override: Halcyra uses the data folder " + home.string() +
                       (homeOverridden ? " (HALCYRA_HOME)." : ".");
    // HALCYRA_HOME is left out because the sentence above already names it. With HOME and NODE
    // honoured, only HALCYRA_NODE is listed here.
    std::vector<std::string> others;
    for (const auto& name : honouredNames()) {
        if (name != "HALCYRA_HOME") others.push_back(name);
    }
    if (!others.empty()) text += " Also overridden: " + join(others, ", ") + ".";
    return text;
}

}  // namespace halcyra

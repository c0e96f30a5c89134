#include "core/shell/LaunchLocation.h"

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace halcyra {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::pair<LaunchLocationProblem, std::string_view>, 5> rawValues{{
    {LaunchLocationProblem::translocated, "translocated"},
    {LaunchLocationProblem::readOnlyVolume, "readOnlyVolume"},
    {LaunchLocationProblem::downloads, "downloads"},
    {LaunchLocationProblem::desktop, "desktop"},
    {LaunchLocationProblem::documents, "documents"},
}};

constexpr std::array<std::pair<std::string_view, LaunchLocationProblem>, 3> personalFolders{{
    {"Downloads", LaunchLocationProblem::downloads},
    {"Desktop", LaunchLocationProblem::desktop},
    {"Documents", LaunchLocationProblem::documents},
}};

constexpr std::string_view translocationMarker = "/AppTranslocation/";
constexpr std::string_view downloadOriginAttribute = "user.xdg.origin.url";

bool startsWithTilde(std::string_view path) {
    return path == "~" || path.starts_with("~/");
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// A path as it would be compared: "~" expanded to `tildeHome` (when there is one), "."
// and ".." resolved by text alone, no trailing slash, and no "/private" in front, which
// some systems put before paths that are the same folder without it.
std::string standardized(std::string path, std::string_view tildeHome) {
    if (startsWithTilde(path) && !tildeHome.empty()) {
        path = std::string(tildeHome) + path.substr(1);
    }
    path = withoutTrailingSlashes(fs::path(path).lexically_normal().string());
    if (path.starts_with("/private/")) path.erase(0, std::string_view("/private").size());
    return path;
}

// Symbolic links resolved where the path exists. A path still holding "~" is left for
// `problem` to expand; resolving it now would read "~" as a folder in the current one.
fs::path resolvedOrGiven(const fs::path& path) {
    if (startsWithTilde(path.native())) return path;
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error || resolved.empty()) return path;
    return resolved;
}

bool onReadOnlyDisk(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return false;
    return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace

std::string_view rawValue(LaunchLocationProblem problem) {
    for (const auto& [value, raw] : rawValues) {
        if (value == problem) return raw;
    }
    return {};
}

std::optional<LaunchLocationProblem> launchLocationProblemFromRaw(std::string_view raw) {
    for (const auto& [value, text] : rawValues) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

std::string_view explanation(LaunchLocationProblem problem) {
    switch (problem) {
        case LaunchLocationProblem::translocated:
            return "The system is running Halcyra from a temporary read-only copy because it "
                   "was opened where it was downloaded.";
        case LaunchLocationProblem::readOnlyVolume:
            return "Halcyra is running from a read-only disk, so it cannot keep its files next "
                   "to it.";
        case LaunchLocationProblem::downloads:
            return "Halcyra is running from your Downloads folder.";
        case LaunchLocationProblem::desktop:
            return "Halcyra is running from your Desktop.";
        case LaunchLocationProblem::documents:
            return "Halcyra is running from your Documents folder.";
    }
    return {};
}

bool trashesOriginal(LaunchLocationProblem problem) {
    return problem != LaunchLocationProblem::readOnlyVolume;
}

std::optional<LaunchLocationProblem> LaunchLocation::current(const fs::path& bundle,
                                                             const fs::path& home) {
    const fs::path trimmed = withoutTrailingSlashes(bundle.native());
    if (trimmed.extension() != ".app") return std::nullopt;
    const bool readOnly = onReadOnlyDisk(bundle);
    // Home is resolved too: where /home is itself a link, the resolved bundle path would
    // otherwise never lie under the home folder as the person's account names it.
    return problem(resolvedOrGiven(trimmed).native(), resolvedOrGiven(home).native(),
                   isTranslocated(bundle), readOnly);
}

std::optional<LaunchLocationProblem> LaunchLocation::problem(const std::string& bundlePath,
                                                             const std::string& home,
                                                             bool isTranslocated,
                                                             bool onReadOnlyVolume) {
    if (isTranslocated || bundlePath.find(translocationMarker) != std::string::npos) {
        return LaunchLocationProblem::translocated;
    }
    if (onReadOnlyVolume) return LaunchLocationProblem::readOnlyVolume;

    const char* environmentHome = std::getenv("HOME");
    const std::string normalHome =
        standardized(home, environmentHome != nullptr ? environmentHome : "");
    // Without a home folder there is no Downloads folder to be in; an empty prefix would
    // otherwise find one at the top of the disk.
    if (normalHome.empty()) return std::nullopt;
    const std::string bundleText = standardized(bundlePath, normalHome);
    const std::string homePrefix = normalHome == "/" ? normalHome : normalHome + "/";
    for (const auto& [folder, folderProblem] : personalFolders) {
        if (bundleText.starts_with(homePrefix + std::string(folder) + "/")) return folderProblem;
    }
    return std::nullopt;
}

bool LaunchLocation::isTranslocated(const fs::path& bundle) {
    // Linux has no translocation of its own; the marker covers a copy made elsewhere.
    return bundle.native().find(translocationMarker) != std::string::npos;
}

bool LaunchLocation::isQuarantined(const fs::path& item) {
    // A zero-size query asks only whether the attribute is there, whatever its length.
    return ::getxattr(item.c_str(), std::string(downloadOriginAttribute).c_str(), nullptr, 0) >= 0;
}

bool LaunchLocation::shouldAsk(std::optional<LaunchLocationProblem> problem, bool quarantined,
                               bool developerMode, bool dontAsk) {
    if (!problem || developerMode || dontAsk) return false;
    // A translocated or read-only copy cannot keep its files however it got there.
    if (*problem == LaunchLocationProblem::translocated ||
        *problem == LaunchLocationProblem::readOnlyVolume) {
        return true;
    }
    return quarantined;
}

std::string LaunchLocation::notice(LaunchLocationProblem problem) {
    return std::string(explanation(problem)) +
           " If Halcyra starts slowly or cannot open your files, quit it, move it to "
           "Applications and open it from there.";
}

fs::path LaunchLocation::destination(const std::string& appName, const fs::path& home,
                                     const std::function<bool(const fs::path&)>& isWritable) {
    const fs::path shared = "/Applications";
    const fs::path folder = isWritable && isWritable(shared) ? shared : home / "Applications";
    return folder / appName;
}

bool LaunchLocation::defaultIsWritable(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder, error) && ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace halcyra

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra {

// Why the place the application bundle was started from is a poor place to keep it.
enum class LaunchLocationProblem { translocated, readOnlyVolume, downloads, desktop, documents };

// The name a problem is stored and reported under ("translocated", "readOnlyVolume",
// "downloads", "desktop", "documents").
std::string_view rawValue(LaunchLocationProblem problem);
// The problem stored under `raw` (letter case counts), or none for any other text.
std::optional<LaunchLocationProblem> launchLocationProblemFromRaw(std::string_view raw);
// One sentence saying where Halcyra runs from.
std::string_view explanation(LaunchLocationProblem problem);
// Whether moving the bundle away should also put the original in the trash: a copy on
// a read-only disk cannot be trashed, every other original can.
bool trashesOriginal(LaunchLocationProblem problem);

// Where the running application bundle lies, whether that place is worth asking the
// person about, and where the bundle would go instead. No instances and no state. Any
// thread; `current`, `isQuarantined` and `defaultIsWritable` ask the file system, and
// `problem` reads the HOME environment value only for a home given as "~".
class LaunchLocation {
public:
    LaunchLocation() = delete;

    // The settings key that remembers the person declined for good.
    static constexpr char dontAskKey[] = "launchLocation.dontAsk";

    // The problem with the bundle folder `bundle` (e.g. /home/a/Downloads/Halcyra.app)
    // for the person whose home folder is `home`. None when the folder's extension is
    // not exactly ".app": an unpacked development build has nowhere better to be. A
    // trailing "/" is allowed. Symbolic links in both paths are resolved, so a link to
    // the Downloads folder still counts as the Downloads folder; a disk whose state
    // cannot be read counts as writable.
    static std::optional<LaunchLocationProblem> current(const std::filesystem::path& bundle,
                                                        const std::filesystem::path& home);

    // The decision behind `current`, from facts already gathered. The first that holds
    // wins: translocation (the flag, or "/AppTranslocation/" in the path), a read-only
    // disk, then the Downloads, Desktop and Documents folders directly or indirectly
    // holding the bundle. Both paths are compared after "~" is expanded, "." and ".."
    // are resolved without the file system, trailing slashes are dropped and a leading
    // "/private" is removed. Letter case counts.
    static std::optional<LaunchLocationProblem> problem(const std::string& bundlePath,
                                                        const std::string& home,
                                                        bool isTranslocated, bool onReadOnlyVolume);

    // Whether the bundle runs from a translocated copy, judged by its path alone.
    static bool isTranslocated(const std::filesystem::path& bundle);

    // Whether `item` carries the download-origin attribute browsers set on Linux
    // ("user.xdg.origin.url"). Anything that prevents reading it counts as no.
    static bool isQuarantined(const std::filesystem::path& item);

    // Whether to offer moving the bundle. A folder of the person's own choosing is only
    // worth a question for a fresh download; the developer and a past "don't ask"
    // silence it always.
    static bool shouldAsk(std::optional<LaunchLocationProblem> problem, bool quarantined,
                          bool developerMode, bool dontAsk);

    // The explanation followed by what to do about it.
    static std::string notice(LaunchLocationProblem problem);

    // Where `appName` (e.g. "Halcyra.app") would be moved: into /Applications when
    // `isWritable` says it can be written to, otherwise into the Applications folder
    // in `home`.
    static std::filesystem::path destination(
        const std::string& appName, const std::filesystem::path& home,
        const std::function<bool(const std::filesystem::path&)>& isWritable = defaultIsWritable);

    // True when `folder` is an existing folder this process may write into.
    static bool defaultIsWritable(const std::filesystem::path& folder);
};

}  // namespace halcyra

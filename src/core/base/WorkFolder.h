#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/UniqueFd.h"

namespace halcyra {

// A scratch folder of this process (a diagnostics archive's, an upload's, a
// download's). It is made, readable by its owner only, when the object is made, and
// removed with everything in it when the object goes away, however the work ends
// (success, failure, exception), or when the process ends first: removeAllNow runs
// at exit() and at quick_exit(), which every way the shell quits passes through.
//
// While the object exists the folder holds an exclusive lock that the system drops
// when the process ends, however it ends. That is how `sweep` in another shell of
// the same user tells a folder still in use from one left by a shell that was killed.
//
// Thread affinity: none; a value is used by one thread at a time. The static
// operations may be called from any thread.
// Failure: none reported. A folder that cannot be made is left to its owner's own
// creation of what goes inside, which then reports the system's error. Removal
// errors are ignored: nothing useful can be done about them on the way out.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path path);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Removes every work folder of this process whose object still exists. Blocking.
    static void removeAllNow() noexcept;

    // Removes what earlier processes left in `folder`: folders named one of
    // `prefixes` followed by an upper-case UUID ("halcyra-upload-1B4E28BA-…"), owned
    // by this user, that no live process holds. Anything else there (other names,
    // files, links, other users' folders, folders in use by this or another shell) is
    // left alone. Returns the removed folders. Blocking.
    static std::vector<std::filesystem::path> sweep(const std::filesystem::path& folder,
                                                    std::span<const std::string_view> prefixes);

private:
    std::filesystem::path path_;
    // The folder, opened and locked; none when it could not be made or opened.
    UniqueFd held_;
};

}  // namespace halcyra

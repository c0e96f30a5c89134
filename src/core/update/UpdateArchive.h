#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace halcyra {

// The zipped bundle an update ships as: exactly one top folder "NAME.app" holding
// at least Contents/MacOS/Halcyra. Folders, regular files and symbolic links (as
// FolderZip stores them) are unpacked. A regular file gets the owner's permission
// bits from its entry, always with read and write, and read and execute for group
// and others where the entry has them: never write for group or others, nor set-id
// or sticky bits (4777 gives 0755, 0666 gives 0644), so the executable stays
// executable and nobody else can change the installed bundle.
//
// An archive is refused whole, before anything is written, when an entry could land
// outside the folder it unpacks into: an absolute name, a "." or ".." part, a
// backslash, an empty part, or a name that runs through one of the archive's own
// links.
//
// No instances and no state. Thread affinity: any thread; blocking file work, meant
// for the blocking pool.
class UpdateArchive {
public:
    UpdateArchive() = delete;

    // More than this, unpacked, is no bundle of ours (and would fill the disk).
    static constexpr std::uint64_t maxUnpackedSize = std::uint64_t{8} << 30;

    // Why an archive was not unpacked: what() is a finished sentence for the person.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Unpacks the top folder's contents into `destination`, which is created and must
    // not exist yet; its parent must. Throws Failure ("The update's archive could not
    // be opened: REASON.", "The update's archive does not hold exactly one
    // application folder; it was not installed.", "The update's archive has no
    // Contents/MacOS/Halcyra; it was not installed.", "The update's archive holds an
    // unsafe entry (NAME); it was not installed.", "The update could not be unpacked:
    // REASON."); `destination` is then removed again.
    static void unpack(const std::filesystem::path& archive,
                       const std::filesystem::path& destination);
};

}  // namespace halcyra

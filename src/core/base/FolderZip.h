#pragma once

#include <filesystem>
#include <stdexcept>

namespace halcyra {

// Writes one folder into a new zip archive with libzip, in-process. The folder
// itself is the archive's one top folder ("Name/", "Name/...", named after the
// folder's last path component); folders become directory entries, regular files
// keep their bytes, and symbolic links are stored as links (S_IFLNK in the Unix
// external attributes, the link's target as content) rather than followed, so a
// bundle whose frameworks link into each other arrives as it was. Other kinds of
// file (sockets, pipes, devices) cannot travel in a zip and are left out.
//
// Thread affinity: any thread; blocking file work, meant for the blocking pool.
class FolderZip {
public:
    FolderZip() = delete;

    // What the entries' Unix permissions are.
    enum class Permissions {
        // 0755 for folders, 0644 for files: nothing of the local machine travels.
        standard,
        // Each entry's own permission bits, so that executables stay executable.
        kept,
    };

    // Why an archive could not be written. what() is the reason as a clause (no
    // final period), for the caller to set into its own sentence.
    class Failure : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Writes the archive of `folder` to `destination`, replacing a file there only
    // once the whole archive is written (libzip writes to a temporary file beside it
    // and renames that), so a failure leaves nothing half-written.
    static void write(const std::filesystem::path& folder, const std::filesystem::path& destination,
                      Permissions permissions);
};

}  // namespace halcyra

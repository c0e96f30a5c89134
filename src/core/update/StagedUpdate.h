#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/UniqueFd.h"
#include "core/update/UpdateItem.h"

namespace halcyra {

// An update unpacked next to the running bundle, waiting to take its place: the
// staging folder "<parent>/.Halcyra-update-<UUID>" holds the new bundle under the
// running bundle's own name. Next to the bundle, so that putting it in place is a
// rename within one file system and never a copy.
//
// While the object lives it holds a lock on its staging folder (flock), which the
// system drops when the process ends however it ends: a staging folder nobody holds
// is what an earlier run left, and a later start may remove it.
//
// Thread affinity: any thread. `install` and `discard` serialise on the object's own
// lock and do blocking file work while holding it (nothing else is locked or awaited
// meanwhile), so an install at quit waits for one already under way and then finds
// nothing left to do.
class StagedUpdate {
public:
    static constexpr char stagingPrefix[] = ".Halcyra-update-";
    static constexpr char oldPrefix[] = ".Halcyra-old-";

    // Renames `from` to `to` as renameat2 does with `flags`: 0, or the errno value.
    using Rename = std::function<int(const std::filesystem::path& from,
                                     const std::filesystem::path& to, unsigned flags)>;
    static int systemRename(const std::filesystem::path& from, const std::filesystem::path& to,
                            unsigned flags);

    // Takes over `stagingFolder`, whose entry named like `bundle` is (or is about to
    // become) the new bundle, and locks it. `rename` is how the bundles are swapped.
    StagedUpdate(UpdateItem item, std::filesystem::path bundle, std::filesystem::path stagingFolder,
                 Rename rename = systemRename);
    StagedUpdate(const StagedUpdate&) = delete;
    StagedUpdate& operator=(const StagedUpdate&) = delete;

    const UpdateItem& item() const { return item_; }
    const std::filesystem::path& bundle() const { return bundle_; }
    const std::filesystem::path& stagingFolder() const { return stagingFolder_; }
    std::filesystem::path stagedBundle() const { return stagingFolder_ / bundle_.filename(); }

    // Still waiting: neither installed nor given up.
    bool isPending() const;

    struct Outcome {
        // The new bundle is in place.
        bool installed = false;
        // It went in with two renames, because the file system cannot exchange two
        // folders in one step: for a moment no bundle stood at the path.
        bool inTwoSteps = false;
        // Why the install failed; none when it did not fail (or nothing was pending).
        std::optional<std::string> failure;
    };

    // Puts the update in place: exchanges the running bundle and the new one in one
    // step (RENAME_EXCHANGE), so that a complete bundle stands at the path at every
    // instant, then removes the staging folder, which by then holds the old bundle.
    // Where the file system cannot exchange (EINVAL): moves the running bundle aside
    // to "<parent>/.Halcyra-old-<UUID>", the new one to the bundle's path, and removes
    // the old one; when the new one cannot be moved in, the old one is moved back, and
    // when even that fails, everything is left where it is and the failure says where
    // the old bundle is. On any other failure the bundle stays and the staging folder
    // is removed. Runs once: afterwards (installed or failed) it does nothing.
    Outcome install();

    // Gives the update up: removes the staging folder unless it was installed.
    void discard();

    // Deals with what earlier runs left next to `bundle`, for a start: when nothing
    // stands at `bundle` but an old bundle of an interrupted install does, that one
    // is put back. Then, while a bundle stands at `bundle`, staging folders no running
    // shell holds (interrupted downloads, or installs interrupted before their clean-
    // up) and old bundles are removed; while none does, everything is kept. `bundle`
    // itself is never touched, whatever its name. Failures are ignored.
    static void recoverLeftovers(const std::filesystem::path& bundle);

private:
    enum class State { pending, installed, failed };

    Outcome installInTwoSteps();

    const UpdateItem item_;
    const std::filesystem::path bundle_;
    const std::filesystem::path stagingFolder_;
    const Rename rename_;
    // The staging folder, open and locked; invalid when it could not be locked.
    const UniqueFd folderLock_;
    mutable std::mutex mutex_;
    State state_ = State::pending;
};

}  // namespace halcyra

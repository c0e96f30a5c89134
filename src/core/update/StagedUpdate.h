#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/update/UpdateItem.h"

namespace halcyra {

// An update unpacked next to the running bundle, waiting to take its place: the
// staging folder "<parent>/.Halcyra-update-<UUID>" holds the new bundle under the
// running bundle's own name. Next to the bundle, so that putting it in place is a
// rename within one file system and never a copy.
//
// Thread affinity: any thread. `install` and `discard` serialise on the object's own
// lock and do blocking file work while holding it (nothing else is locked or awaited
// meanwhile), so an install at quit waits for one already under way and then finds
// nothing left to do.
class StagedUpdate {
public:
    static constexpr char stagingPrefix[] = ".Halcyra-update-";
    static constexpr char oldPrefix[] = ".Halcyra-old-";

    // Takes over `stagingFolder`, whose entry named like `bundle` is the new bundle.
    StagedUpdate(UpdateItem item, std::filesystem::path bundle,
                 std::filesystem::path stagingFolder);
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
        // Why the install failed; none when it did not fail (or nothing was pending).
        std::optional<std::string> failure;
    };

    // Puts the update in place: moves the running bundle aside to
    // "<parent>/.Halcyra-old-<UUID>", moves the new one to the bundle's path, and
    // removes the old one and the staging folder. When the new one cannot be moved in,
    // the old one is moved back and the staging folder removed; when even that fails,
    // everything is left where it is and the failure says where the old bundle is.
    // Runs once: afterwards (installed or failed) it does nothing.
    Outcome install();

    // Gives the update up: removes the staging folder unless it was installed.
    void discard();

    // Removes what earlier runs left next to `bundle`: staging folders of interrupted
    // updates, and old bundles of interrupted installs while `bundle` is in place (one
    // that could not be put back is kept). `bundle` itself is never touched, whatever
    // its name. Failures are ignored.
    static void removeLeftovers(const std::filesystem::path& bundle);

private:
    enum class State { pending, installed, failed };

    const UpdateItem item_;
    const std::filesystem::path bundle_;
    const std::filesystem::path stagingFolder_;
    mutable std::mutex mutex_;
    State state_ = State::pending;
};

}  // namespace halcyra

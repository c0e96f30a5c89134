#include "core/update/StagedUpdate.h"

#include <system_error>
#include <utility>
#include <vector>

#include "core/base/RandomUuid.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace

StagedUpdate::StagedUpdate(UpdateItem item, fs::path bundle, fs::path stagingFolder)
    : item_(std::move(item)),
      bundle_(std::move(bundle)),
      stagingFolder_(std::move(stagingFolder)) {}

bool StagedUpdate::isPending() const {
    std::lock_guard lock(mutex_);
    return state_ == State::pending;
}

StagedUpdate::Outcome StagedUpdate::install() {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return {};
    state_ = State::failed;

    const fs::path old = bundle_.parent_path() / (oldPrefix + randomUuid());
    std::error_code error;
    fs::rename(bundle_, old, error);
    if (error) {
        removeQuietly(stagingFolder_);
        return {.failure = "The update could not be installed: " + bundle_.string() +
                           " could not be moved aside (" + error.message() + ")."};
    }
    fs::rename(stagedBundle(), bundle_, error);
    if (error) {
        const std::string reason = error.message();
        std::error_code back;
        fs::rename(old, bundle_, back);
        if (back) {
            return {.failure = "The update could not be installed (" + reason +
                               "), and Halcyra could not be put back in " +
                               bundle_.parent_path().string() + ": it is now at " + old.string() +
                               "."};
        }
        removeQuietly(stagingFolder_);
        return {.failure = "The update could not be installed: " + reason + "."};
    }
    state_ = State::installed;
    removeQuietly(old);
    removeQuietly(stagingFolder_);
    return {.installed = true};
}

void StagedUpdate::discard() {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return;
    state_ = State::failed;
    removeQuietly(stagingFolder_);
}

void StagedUpdate::removeLeftovers(const fs::path& bundle) {
    std::error_code error;
    // An old bundle is only a leftover while a bundle is in place: after an install
    // that could not put it back, it is the person's one copy.
    const bool bundleInPlace = fs::is_directory(bundle, error);
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(bundle.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (it->path().filename() == bundle.filename()) continue;
        if (name.starts_with(stagingPrefix) || (bundleInPlace && name.starts_with(oldPrefix))) {
            leftovers.push_back(it->path());
        }
    }
    for (const auto& leftover : leftovers) removeQuietly(leftover);
}

}  // namespace halcyra

#include "core/update/StagedUpdate.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>

#include <cerrno>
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

std::string errorText(int error) {
    return std::generic_category().message(error);
}

// The folder, open and locked exclusively without waiting; invalid when it cannot be
// opened or another open description holds the lock (another shell, or this one).
UniqueFd lockFolder(const fs::path& folder, int* error = nullptr) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    while (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) fd.reset();
    }
    if (error != nullptr) *error = fd ? 0 : errno;
    return fd;
}

// Whether a running shell holds the folder as its staged update.
bool isHeld(const fs::path& folder) {
    int error = 0;
    const UniqueFd probe = lockFolder(folder, &error);
    return !probe && error == EWOULDBLOCK;
}

// Nothing must be replaced that appeared at the path meanwhile, where the file
// system can say so.
int renameNoReplace(const fs::path& from, const fs::path& to) {
    const int error = StagedUpdate::systemRename(from, to, RENAME_NOREPLACE);
    return error == EINVAL ? StagedUpdate::systemRename(from, to, 0) : error;
}

}  // namespace

int StagedUpdate::systemRename(const fs::path& from, const fs::path& to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
}

StagedUpdate::StagedUpdate(UpdateItem item, fs::path bundle, fs::path stagingFolder, Rename rename)
    : item_(std::move(item)),
      bundle_(std::move(bundle)),
      stagingFolder_(std::move(stagingFolder)),
      rename_(std::move(rename)),
      folderLock_(lockFolder(stagingFolder_)) {}

bool StagedUpdate::isPending() const {
    std::lock_guard lock(mutex_);
    return state_ == State::pending;
}

StagedUpdate::Outcome StagedUpdate::install() {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return {};
    state_ = State::failed;

    // One step: whenever the process is stopped, a complete bundle stands at the path.
    const int exchanged = rename_(stagedBundle(), bundle_, RENAME_EXCHANGE);
    if (exchanged == EINVAL || exchanged == ENOSYS) return installInTwoSteps();
    if (exchanged != 0) {
        removeQuietly(stagingFolder_);
        return {.failure = "The update could not be installed: " + errorText(exchanged) + "."};
    }
    state_ = State::installed;
    // The old bundle now stands where the new one was staged.
    removeQuietly(stagingFolder_);
    return {.installed = true};
}

StagedUpdate::Outcome StagedUpdate::installInTwoSteps() {
    const fs::path old = bundle_.parent_path() / (oldPrefix + randomUuid());
    if (const int error = rename_(bundle_, old, 0); error != 0) {
        removeQuietly(stagingFolder_);
        return {.failure = "The update could not be installed: " + bundle_.string() +
                           " could not be moved aside (" + errorText(error) + ")."};
    }
    if (const int error = rename_(stagedBundle(), bundle_, 0); error != 0) {
        if (rename_(old, bundle_, 0) != 0) {
            return {.failure = "The update could not be installed (" + errorText(error) +
                               "), and Halcyra could not be put back in " +
                               bundle_.parent_path().string() + ": it is now at " + old.string() +
                               "."};
        }
        removeQuietly(stagingFolder_);
        return {.failure = "The update could not be installed: " + errorText(error) + "."};
    }
    state_ = State::installed;
    removeQuietly(old);
    removeQuietly(stagingFolder_);
    return {.installed = true, .inTwoSteps = true};
}

void StagedUpdate::discard() {
    std::lock_guard lock(mutex_);
    if (state_ != State::pending) return;
    state_ = State::failed;
    removeQuietly(stagingFolder_);
}

void StagedUpdate::recoverLeftovers(const fs::path& bundle) {
    std::error_code error;
    std::vector<fs::path> staging;
    std::vector<fs::path> old;
    for (fs::directory_iterator it(bundle.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().filename() == bundle.filename()) continue;
        const std::string name = it->path().filename().string();
        if (name.starts_with(stagingPrefix)) staging.push_back(it->path());
        if (name.starts_with(oldPrefix)) old.push_back(it->path());
    }
    // An install that moved the bundle aside was stopped before the new one went in:
    // the old one is whole (it moved in one rename) and goes back.
    if (!fs::is_directory(bundle, error) && !old.empty() &&
        renameNoReplace(old.front(), bundle) == 0) {
        old.erase(old.begin());
    }
    // With no bundle in place, any copy left may be the person's only one.
    if (!fs::is_directory(bundle, error)) return;
    for (const auto& folder : staging) {
        // A running shell's update waits there, or is being unpacked.
        if (!isHeld(folder)) removeQuietly(folder);
    }
    for (const auto& folder : old) removeQuietly(folder);
}

}  // namespace halcyra

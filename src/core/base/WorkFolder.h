#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace halcyra {

// A scratch folder that is removed with everything in it when its owner goes away,
// however the work ends (success, failure, exception). Removal errors are ignored:
// nothing useful can be done about them on the way out. Creating the folder is the
// owner's job.
// Thread affinity: none; a value is used by one thread at a time.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace halcyra

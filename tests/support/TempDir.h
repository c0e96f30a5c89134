#pragma once

#include <filesystem>
#include <string>

namespace halcyra::test {

// A fresh folder under the temporary folder, removed with everything in it when
// the object goes away (also when the test fails).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "halcyra-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole file contents, or an empty string when it cannot be read.
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents);

}  // namespace halcyra::test

#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace halcyra {

// An application bundle: a folder "NAME.app" holding "Contents/Info.plist",
// "Contents/MacOS/<executable>" and "Contents/Resources/".
//
// The info dictionary is a JSON object converted from the property list:
// strings, Booleans and numbers keep their types; dates and data become objects
// ({"$date": seconds since 1970} and {"$data": byte count}) so that no reader of a
// text or Boolean key mistakes them for one.
// Thread affinity: any thread (reads the file system only).
class Bundle {
public:
    virtual ~Bundle() = default;
    // The ".app" folder, or none when the program does not run from a bundle.
    virtual std::optional<std::filesystem::path> bundlePath() const = 0;
    // "Contents/Resources" when the bundle has that folder, else none.
    virtual std::optional<std::filesystem::path> resourcesPath() const = 0;
    // Read anew at every call; an empty object when missing, unreadable or malformed.
    virtual nlohmann::json infoDictionary() const = 0;
};

// A bundle at a known folder (none: a program without a bundle).
class AppBundle final : public Bundle {
public:
    explicit AppBundle(std::optional<std::filesystem::path> appFolder);
    std::optional<std::filesystem::path> bundlePath() const override { return folder_; }
    std::optional<std::filesystem::path> resourcesPath() const override;
    nlohmann::json infoDictionary() const override;

private:
    std::optional<std::filesystem::path> folder_;
};

// The ".app" folder holding an executable at "NAME.app/Contents/MacOS/<file>",
// or none for any other location (a bare build-tree executable, say).
std::optional<std::filesystem::path> bundleFolderForExecutable(const std::filesystem::path& exe);

// An XML or binary property list file whose root is a dictionary, converted as
// described above; an empty object for anything else: a file that is not a regular
// one (never waited on), one of more than 16 MiB, and one with U+0000 in a key or a
// string. Never throws.
nlohmann::json readPropertyListDictionary(const std::filesystem::path& file);

// The bundle of the running executable (/proc/self/exe), located once.
const Bundle& mainBundle();

}  // namespace halcyra

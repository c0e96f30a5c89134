// The update's zipped bundle, as any bytes: unpacking writes nothing outside the
// folder it unpacks into, leaves nothing behind when it refuses, and succeeds only
// with the bundle's executable in place.
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "core/update/UpdateArchive.h"

using namespace halcyra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = fuzz::freshScratch();
    const fs::path archive = scratch / "update.zip";
    fuzz::writeFile(archive, fuzz::text(data, size));
    // Deep enough that an entry climbing out with ".." still lands in the scratch
    // folder, where it is seen.
    const fs::path parent = scratch / "a" / "b";
    fs::create_directories(parent);
    const fs::path destination = parent / "Halcyra.app";
    bool unpacked = false;
    try {
        UpdateArchive::unpack(archive, destination);
        unpacked = true;
    } catch (const UpdateArchive::Failure&) {
    }
    std::error_code error;
    if (unpacked) {
        FUZZ_CHECK(fs::is_regular_file(destination / "Contents/MacOS/Halcyra", error));
    } else {
        FUZZ_CHECK(!fs::exists(fs::symlink_status(destination, error)));
    }
    for (fs::recursive_directory_iterator it(scratch, error), end; !error && it != end;
         it.increment(error)) {
        const std::string relative = it->path().lexically_relative(scratch).string();
        const bool expected = relative == "update.zip" || relative == "a" || relative == "a/b" ||
                              relative == "a/b/Halcyra.app" ||
                              relative.starts_with("a/b/Halcyra.app/");
        if (!expected) std::fprintf(stderr, "written outside: %s\n", relative.c_str());
        FUZZ_CHECK(expected);
        // Links are looked at, never followed.
        if (it->is_symlink()) it.disable_recursion_pending();
    }
    FUZZ_CHECK(!error);
    return 0;
}

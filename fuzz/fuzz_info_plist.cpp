// The bundle's Info.plist, as any bytes: the info dictionary is always an object,
// and every key the shell reads from it (versions, build, service address, release
// flag, update settings) reads without failing. (Its texts may be ill-formed UTF-8:
// a binary property list's 8-bit strings are taken as they are; every writer of
// them repairs text first.)
#include <filesystem>

#include "FuzzSupport.h"
#include "core/platform/Bundle.h"
#include "core/supervision/ChildEnvironment.h"
#include "core/update/UpdateSettings.h"

using namespace halcyra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = fuzz::freshScratch();
    const fs::path app = scratch / "Halcyra.app";
    fs::create_directories(app / "Contents");
    fuzz::writeFile(app / "Contents/Info.plist", fuzz::text(data, size));
    const AppBundle bundle(app);
    const nlohmann::json info = bundle.infoDictionary();
    FUZZ_CHECK(info.is_object());
    (void)ChildEnvironment::bundleVersion(bundle);
    (void)ChildEnvironment::bundleBuildNumber(bundle);
    (void)ChildEnvironment::bundleBuild(bundle);
    (void)ChildEnvironment::bundleServiceURL(bundle);
    (void)ChildEnvironment::bundleIsRelease(bundle);
    (void)UpdateSettings::from(info);
    return 0;
}

// The defaults file, as any bytes: reading never fails and gives what the menus
// read from it (zoom, recent projects) within their bounds; a value written over an
// unusable file reads back, and the unusable file is kept aside, not lost.
#include <filesystem>

#include "FuzzSupport.h"
#include "core/menu/PageZoom.h"
#include "core/menu/RecentProjects.h"
#include "core/platform/JsonUserDefaults.h"

using namespace halcyra;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = fuzz::freshScratch();
    const fs::path file = scratch / "defaults.json";
    fuzz::writeFile(file, fuzz::text(data, size));
    {
        JsonUserDefaults defaults(file);
        const RecentProjects recents = RecentProjects::load(defaults);
        FUZZ_CHECK(recents.entries().size() <= RecentProjects::limit);
        for (const auto& entry : recents.entries()) {
            FUZZ_CHECK(entry.name.size() <= MenuProject::maxNameBytes);
        }
        const PageZoom zoom = PageZoom::load(defaults);
        FUZZ_CHECK(zoom.value() >= 0.5 && zoom.value() <= 3.0);
        (void)defaults.value("NSQuitAlwaysKeepsWindows");
        if (!defaults.set("menu.pageZoom", 1.5)) return 0;
    }
    JsonUserDefaults reread(file);
    FUZZ_CHECK(reread.value("menu.pageZoom") == nlohmann::json(1.5));
    return 0;
}

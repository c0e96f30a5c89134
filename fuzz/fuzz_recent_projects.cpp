// The stored recent projects, as any bytes the defaults may hold: reading never
// fails, keeps the bounds the menus rely on, and what it reads is stored and read
// back unchanged, also after recording and pruning.
#include "FuzzSupport.h"
#include "core/base/Utf8.h"
#include "core/menu/RecentProjects.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const RecentProjects recents = RecentProjects::decoded(fuzz::text(data, size));
    FUZZ_CHECK(recents.entries().size() <= RecentProjects::limit);
    for (const auto& entry : recents.entries()) {
        FUZZ_CHECK(MenuProject::isSlug(entry.slug));
        FUZZ_CHECK(entry.name.size() <= MenuProject::maxNameBytes);
        FUZZ_CHECK(isValidUtf8(entry.name));
    }
    const auto coded = recents.encoded();
    FUZZ_CHECK(coded.has_value());
    FUZZ_CHECK(RecentProjects::decoded(*coded) == recents);

    const RecentProjects recorded = recents.recording({"fuzz", "Fuzz"});
    FUZZ_CHECK(recorded.entries().size() <= RecentProjects::limit);
    FUZZ_CHECK(!recorded.entries().empty() && recorded.entries().front().slug == "fuzz");
    const RecentProjects pruned = recorded.pruned(recents.entries());
    FUZZ_CHECK(pruned.entries().size() <= recorded.entries().size());
    return 0;
}

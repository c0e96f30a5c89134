// A page's state message, as any JSON text the menu channel takes: a state that is
// read keeps every bound the menus and the stored recent projects rely on, and the
// recent projects it leads to are stored and read back unchanged.
#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "core/base/Graphemes.h"
#include "core/base/Utf8.h"
#include "core/menu/PageState.h"
#include "core/menu/RecentProjects.h"

using namespace halcyra;

namespace {

void checkName(const std::string& name) {
    FUZZ_CHECK(name.size() <= MenuProject::maxNameBytes);
    FUZZ_CHECK(isValidUtf8(name));
    FUZZ_CHECK(graphemeCount(name) <= MenuProject::maxNameLength);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto message = nlohmann::json::parse(fuzz::text(data, size), nullptr, false);
    if (message.is_discarded()) return 0;
    const auto state = PageState::fromMessage(message);
    if (!state) return 0;
    FUZZ_CHECK(!state->path.empty() && state->path.front() == '/');
    FUZZ_CHECK(hasAtMostGraphemes(state->path, PageState::maxPathLength));
    FUZZ_CHECK(state->projects.size() <= PageState::maxProjects);
    if (state->project) {
        FUZZ_CHECK(MenuProject::isSlug(state->project->slug));
        checkName(state->project->name);
    }
    for (const auto& project : state->projects) {
        FUZZ_CHECK(MenuProject::isSlug(project.slug));
        checkName(project.name);
    }
    const RecentProjects recents = RecentProjects().updated(*state);
    FUZZ_CHECK(recents.entries().size() <= RecentProjects::limit);
    const auto coded = recents.encoded();
    FUZZ_CHECK(coded.has_value());
    FUZZ_CHECK(RecentProjects::decoded(*coded) == recents);
    return 0;
}

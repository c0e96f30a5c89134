/*
 * Checks how the number of active runs is counted from the text of a reply. Every row feeds one
 * body to the same test, which compares the count, or none where the body has not the expected
 * shape.
 */
#include "core/update/ActiveRuns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/CaseNames.h"

namespace halcyra {
namespace {

using test::caseName;
using test::PrintTo;

struct BodyCase {
    const char* name;
    std::string body;
    // None and 0 mean different things: 0 says that the list was readable and nothing is active,
    // none says that nothing can be told.
    std::optional<int> runs;
};

class LiveRunsBody : public ::testing::TestWithParam<BodyCase> {};

// Queued, preparing, running and finishing count as active, in exactly this spelling. A tile whose
// status is missing or no text is just not counted, but a tile that is no object makes the whole
// answer none, even beside a running one.
TEST_P(LiveRunsBody, CountsTilesWithAnActiveStatus) {
    EXPECT_EQ(ActiveRuns::count(GetParam().body), GetParam().runs);
}

// Each body becomes a test of its own, so one failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(
    ActiveRuns, LiveRunsBody,
    ::testing::Values(
        BodyCase{"RunningDoneQueued",
                 R"({"tiles":[{"status":"running"},{"status":"done"},{"status":"queued"}]})", 2},
        BodyCase{"NoTiles", R"({"tiles": []})", 0},
        BodyCase{"EveryActiveStatus",
                 R"({"tiles":[{"status":"queued"},{"status":"preparing"},{"status":"running"},
                    {"status":"finishing"},{"status":"passed"},{"status":"failed"},
                    {"status":"cancelled"}]})",
                 4},
        // The web server's own tiles, with their other members.
        BodyCase{"ServerTiles",
                 R"({"tiles":[{"id":"run-2","title":"Run 2","project":null,"status":"queued",
                    "startedAt":"2026-03-01T13:05:09.000Z","finishedAt":null},
                    {"id":"run-1","title":"Checkout","project":"shop","status":"passed",
                    "startedAt":"2026-03-01T13:01:00.000Z","finishedAt":"2026-03-01T13:04:00.000Z"}]})",
                 1},
        BodyCase{"StatusNotAText",
                 R"({"tiles":[{"status":1},{"status":null},{"status":["running"]},{}]})", 0},
        BodyCase{"StatusInOtherLetterCase", R"({"tiles":[{"status":"Running"}]})", 0},
        BodyCase{"WithoutTiles", R"({"runs":[{"status":"running"}]})", std::nullopt},
        BodyCase{"TilesNull", R"({"tiles":null})", std::nullopt},
        BodyCase{"TilesAnObject", R"({"tiles":{"status":"running"}})", std::nullopt},
        BodyCase{"TileNotAnObject", R"({"tiles":[{"status":"running"},"running"]})", std::nullopt},
        BodyCase{"TopLevelArray", R"([{"status":"running"}])", std::nullopt},
        BodyCase{"NotJson", "<html>Bad gateway</html>", std::nullopt},
        BodyCase{"CutShort", R"({"tiles":[{"status":"running"})", std::nullopt},
        BodyCase{"Empty", "", std::nullopt}),
    caseName<BodyCase>);

}  // namespace
}  // namespace halcyra

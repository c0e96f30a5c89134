/*
 * Asks a limit made from a start and a maximum whether it is reached at a `now` the test supplies,
 * so no case has to wait.
 */
#include "core/dictation/ListeningLimit.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// The end itself counts: 10 + 300 is reached at 310, not at 309.999. Without a second argument the
// maximum is 300, so 0.5 ends at 300.5.
TEST(ListeningLimit, IsReachedOnceTheMaximumHasPassed) {
    struct Case {
        const char* name;
        ListeningLimit limit;
        double now;
        bool reached;
    } cases[] = {
        {"exactlyTheMaximum", ListeningLimit(10, 300), 310, true},
        {"justBefore", ListeningLimit(10, 300), 309.999, false},
        {"wellPast", ListeningLimit(10, 300), 5000, true},
        {"atTheStart", ListeningLimit(10, 300), 10, false},
        {"defaultIsFiveMinutes", ListeningLimit(0.5), 300.5, true},
        {"defaultJustBefore", ListeningLimit(0.5), 300.49, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.limit.isReached(c.now), c.reached);
    }
}

}  // namespace
}  // namespace halcyra

/*
 * Checks how a raw number becomes one of the allowed zoom steps, how zooming moves between
 * neighbouring steps, and how the choice survives a trip through user defaults. Construction does
 * the snapping, so loading and comparing work on values that are already steps. The last test
 * checks that the theme list, its stored texts and its titles agree with one another.
 */
#include "core/menu/PageZoom.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/menu/PageTheme.h"
#include "core/platform/testing/FakeUserDefaults.h"

namespace halcyra {
namespace {

using Limits = std::numeric_limits<double>;

// Finite input above zero goes to the closest step: 0.7 lies 0.03 from 0.67 and 0.05 from 0.75, so
// it becomes 0.67. Zero, negative and non-finite input becomes 1.0 instead, while the smallest
// positive double still counts as positive and gives 0.5.
TEST(PageZoom, SnapsToTheNearestStepWithTiesGoingToTheLowerOne) {
    struct Case {
        double input;
        double snapped;
    } cases[] = {
        // Exact midpoints between two steps (exact in binary, so a true tie).
        {2.25, 2.0},
        {2.75, 2.5},
        {1.375, 1.25},
        {1.625, 1.5},
        {1.875, 1.75},
        // Nearest step, either side.
        {0.95, 0.9},
        {1.04, 1.0},
        {1.06, 1.1},
        {0.7, 0.67},
        {0.72, 0.75},
        {2.26, 2.5},
        // Beyond the ends.
        {10, 3.0},
        // So far out that the distances to 2.5 and 3.0 round to the same double.
        {1e17, 3.0},
        {Limits::max(), 3.0},
        {0.1, 0.5},
        {Limits::denorm_min(), 0.5},
        // Nothing to snap from: actual size.
        {0, 1.0},
        {-0.0, 1.0},
        {-1, 1.0},
        {-2.0, 1.0},
        {Limits::infinity(), 1.0},
        {-Limits::infinity(), 1.0},
        {Limits::quiet_NaN(), 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Exact comparison works because the result is a step itself, not a computed number close
        // to one.
        EXPECT_EQ(PageZoom(c.input).value(), c.snapped);
    }
    // A step must map to itself, or storing and reloading a zoom could shift it.
    for (const double step : PageZoom::steps) {
        EXPECT_EQ(PageZoom(step).value(), step);
    }
}

TEST(PageZoom, StepsWalkEveryStepInOrderAndStopAtTheEnds) {
    // The list starts with the initial step because the loop adds only the values it moves to.
    std::vector<double> up{PageZoom(0.5).value()};
    for (PageZoom zoom(0.5); zoom.canZoomIn();) {
        zoom = zoom.zoomedIn();
        up.push_back(zoom.value());
    }
    EXPECT_EQ(up, std::vector<double>(PageZoom::steps.begin(), PageZoom::steps.end()));

    std::vector<double> down{PageZoom(3.0).value()};
    for (PageZoom zoom(3.0); zoom.canZoomOut();) {
        zoom = zoom.zoomedOut();
        down.push_back(zoom.value());
    }
    EXPECT_EQ(down, std::vector<double>(PageZoom::steps.rbegin(), PageZoom::steps.rend()));

    // At either end a further move returns the same zoom, so a caller need not check the flags
    // first.
    EXPECT_EQ(PageZoom(3.0).zoomedIn(), PageZoom(3.0));
    EXPECT_EQ(PageZoom(0.5).zoomedOut(), PageZoom(0.5));
    EXPECT_EQ(PageZoom(1.0).zoomedIn().value(), 1.1);
    EXPECT_EQ(PageZoom(1.0).zoomedOut().value(), 0.9);
}

TEST(PageZoom, FlagsFollowTheValue) {
    struct Case {
        double value;
        bool canZoomIn;
        bool canZoomOut;
        bool isActualSize;
    } cases[] = {
        {0.5, true, false, false},
        {1.0, true, true, true},
        {2.5, true, true, false},
        {3.0, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const PageZoom zoom(c.value);
        EXPECT_EQ(zoom.canZoomIn(), c.canZoomIn);
        EXPECT_EQ(zoom.canZoomOut(), c.canZoomOut);
        EXPECT_EQ(zoom.isActualSize(), c.isActualSize);
    }
    EXPECT_TRUE(PageZoom().isActualSize());
}

TEST(PageZoom, LoadsTheStoredNumberSnappedAndStoresItAsANumber) {
    struct Case {
        const char* name;
        // An empty optional leaves the key unset, which is not the same as storing a JSON null.
        std::optional<nlohmann::json> stored;
        double value;
    } cases[] = {
        {"missing", std::nullopt, 1.0},
        {"step", 1.5, 1.5},
        {"betweenSteps", 1.3, 1.25},
        {"integer", 2, 2.0},
        {"outOfRange", 40, 3.0},
        {"negative", -1, 1.0},
        {"text", "1.5", 1.0},
        {"boolean", true, 1.0},
        {"object", nlohmann::json{{"value", 2}}, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeUserDefaults defaults;
        if (c.stored) defaults.set(PageZoom::defaultsKey, *c.stored);
        EXPECT_EQ(PageZoom::load(defaults).value(), c.value);
    }

    testing::FakeUserDefaults defaults;
    EXPECT_TRUE(PageZoom(1.75).store(defaults));
    // The literal key pins the stored name: a changed defaultsKey would no longer find values
    // saved earlier, and this line would fail.
    EXPECT_EQ(defaults.value("menu.pageZoom"), nlohmann::json(1.75));
    EXPECT_EQ(PageZoom::load(defaults), PageZoom(1.75));
}

TEST(PageTheme, CasesRawValuesAndTitles) {
    struct Case {
        PageTheme theme;
        const char* raw;
        const char* title;
    } cases[] = {
        {PageTheme::system, "system", "System"},
        {PageTheme::light, "light", "Light"},
        {PageTheme::dark, "dark", "Dark"},
    };
    // A mismatch must end the test here, since the loop indexes allPageThemes by positions in
    // cases.
    ASSERT_EQ(allPageThemes.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allPageThemes[i], c.theme);
        EXPECT_EQ(rawValue(c.theme), c.raw);
        EXPECT_EQ(title(c.theme), c.title);
        EXPECT_EQ(pageThemeFromRawValue(c.raw), c.theme);
    }
    // Matching is exact: a title, another letter case or a trailing space does not name a theme.
    for (const char* other : {"", "Dark", "SYSTEM", "light ", "sepia"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(pageThemeFromRawValue(other), std::nullopt);
    }
}

}  // namespace
}  // namespace halcyra

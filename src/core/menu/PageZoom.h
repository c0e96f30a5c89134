#pragma once

#include <array>

namespace halcyra {

class UserDefaults;

// The page zoom factor shared by all windows. Its value is always one of the fixed
// steps: every way of making one snaps to them, so menus and storage never see an
// in-between factor.
//
// Thread affinity: none (a value).
class PageZoom {
public:
    static constexpr std::array<double, 13> steps{0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                  1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
    // The user default holding the factor as a number.
    static constexpr const char* defaultsKey = "menu.pageZoom";

    // Actual size (1.0).
    PageZoom() = default;
    // Snaps to the nearest step; of two equally near steps, the lower. A factor that
    // is not finite, zero or negative gives 1.0.
    explicit PageZoom(double factor);

    double value() const { return value_; }
    bool canZoomIn() const { return value_ < steps.back(); }
    bool canZoomOut() const { return value_ > steps.front(); }
    bool isActualSize() const { return value_ == 1.0; }

    // One step up (down); the same zoom at the top (bottom) step.
    PageZoom zoomedIn() const;
    PageZoom zoomedOut() const;

    // The stored zoom, snapped; 1.0 when the default is missing or not a number.
    static PageZoom load(const UserDefaults& defaults);
    // Stores the value as a number; false when it could not be persisted.
    bool store(UserDefaults& defaults) const;

    bool operator==(const PageZoom&) const = default;

private:
    double value_ = 1.0;
};

}  // namespace halcyra

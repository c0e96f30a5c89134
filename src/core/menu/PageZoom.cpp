#include "core/menu/PageZoom.h"

#include <algorithm>
#include <cmath>

#include "core/platform/UserDefaults.h"

namespace halcyra {

PageZoom::PageZoom(double factor) {
    if (!std::isfinite(factor) || factor <= 0.0) return;
    // Far beyond the ends every distance rounds to the same double, and the tie rule
    // would then send a huge factor to the smallest step; clamping first keeps the
    // nearest step the answer for every input.
    factor = std::clamp(factor, steps.front(), steps.back());
    // Scanning upward and replacing only on a strictly smaller distance is what makes
    // a tie go to the lower step.
    double best = steps.front();
    for (const double step : steps) {
        if (std::fabs(step - factor) < std::fabs(best - factor)) best = step;
    }
    value_ = best;
}

PageZoom PageZoom::zoomedIn() const {
    for (const double step : steps) {
        if (step > value_) return PageZoom(step);
    }
    return *this;
}

PageZoom PageZoom::zoomedOut() const {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        if (*step < value_) return PageZoom(*step);
    }
    return *this;
}

PageZoom PageZoom::load(const UserDefaults& defaults) {
    return PageZoom(defaults.doubleValue(defaultsKey).value_or(1.0));
}

bool PageZoom::store(UserDefaults& defaults) const {
    return defaults.set(defaultsKey, value_);
}

}  // namespace halcyra

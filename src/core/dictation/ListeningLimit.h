#pragma once

#include <string_view>

namespace halcyra {

// The cap on one session's listening. Times are seconds on the monotonic clock
// (time since boot), so a change of the wall clock neither ends nor extends it.
//
// Thread affinity: none (a value).
struct ListeningLimit {
    static constexpr double defaultMaximum = 300;
    // The final transcript's note when the limit ended the listening.
    static constexpr std::string_view note =
        "Stopped after 5 minutes of listening. Your words are in the field; press the mic to "
        "carry on.";

    explicit ListeningLimit(double startedAt_, double maximum_ = defaultMaximum)
        : maximum(maximum_), startedAt(startedAt_) {}

    // True once `maximum` seconds or more have passed since `startedAt`.
    bool isReached(double now) const { return maximum <= now - startedAt; }

    bool operator==(const ListeningLimit&) const = default;

    double maximum;
    double startedAt;
};

}  // namespace halcyra

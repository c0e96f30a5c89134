#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace halcyra {

// A duration as log lines print it: seconds with one decimal and " s" ("8.0 s").
inline std::string formatSeconds(std::chrono::duration<double> duration) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f s", duration.count());
    return text;
}

}  // namespace halcyra

#pragma once

#include "core/platform/ProcessEnvironment.h"

namespace halcyra {

// The port the web server is first offered when nothing overrides it.
inline constexpr int defaultFirstPort = 31100;

// The preferred port from "HALCYRA_PORT" in `environment`: a decimal integer (an
// optional single "+" or "-", then one or more ASCII digits and nothing else, no
// blanks, within the signed 64-bit range) from 1024 to 65535 inclusive. A missing,
// empty or unreadable value, or any other integer, gives defaultFirstPort.
// Thread affinity: none (pure function).
int firstPort(const EnvironmentMap& environment);

}  // namespace halcyra

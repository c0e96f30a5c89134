#pragma once

#include <chrono>
#include <string>

namespace halcyra {

// The time stamp of every log line the shell writes: ISO 8601 in UTC, to the
// second, "T" between date and time and "Z" for the zone, e.g.
// "2026-03-01T09:30:05Z". Fractions of a second are cut off, never rounded, so a
// stamp never names a second that has not begun yet.
//
// Thread affinity: any thread (no shared state; the local time zone is not consulted).
// Failure: none reported.
std::string iso8601Utc(std::chrono::system_clock::time_point moment);

// iso8601Utc of the current moment.
std::string iso8601UtcNow();

}  // namespace halcyra

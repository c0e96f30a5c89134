#pragma once

#include <cstdint>
#include <string>

namespace halcyra {

// A file size as a desktop shows it, in decimal units (1 KB = 1000 bytes):
// "Zero KB", "1 byte", "N bytes" below 1000, then KB with no fraction digits, MB
// with one, GB and TB with two, each rounded to the nearest and without trailing
// zero fraction digits ("250 MB", "209.7 MB", "1.5 GB", "2 GB"). A value that
// rounds to 1000 of a unit is shown in the next one ("1 MB", not "1000 KB").
// A negative count (no size at all) reads like zero.
// Thread affinity: none (pure function).
std::string formatFileSize(std::int64_t bytes);

}  // namespace halcyra

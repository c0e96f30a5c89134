#pragma once

#include <string>

namespace halcyra {

// A new random (version 4) UUID in upper case, e.g.
// "1B4E28BA-2FA1-4D3B-A3F5-EF19B5A7633C", from the kernel's random source: names
// built from it (work folders, multipart boundaries) must not be guessable or
// repeat across processes.
// Thread affinity: any thread.
std::string randomUuid();

}  // namespace halcyra

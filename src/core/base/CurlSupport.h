#pragma once

#include <cstddef>

namespace halcyra {

// libcurl's process-wide set-up, done once however many requests start together.
// Throws std::runtime_error naming libcurl's reason when it failed (every later
// call throws the same; a failed set-up is not retried).
// Thread affinity: any thread.
void ensureCurlInitialised();

// A CURLOPT_WRITEFUNCTION that appends to the std::string given as CURLOPT_WRITEDATA.
// Runs inside libcurl, so nothing escapes: running out of memory makes the transfer
// fail with a write error.
std::size_t appendCurlBody(char* data, std::size_t size, std::size_t count, void* body) noexcept;

}  // namespace halcyra

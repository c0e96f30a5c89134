#pragma once
// Only for the core's own sources: libcurl is a private dependency of the core.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace halcyra {

struct CurlEasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
// One easy handle, cleaned up with its owner.
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// libcurl's process-wide set-up, done once however many requests start together.
// Throws std::runtime_error naming libcurl's reason when it failed (every later
// call throws the same; a failed set-up is not retried).
// Thread affinity: any thread.
void ensureCurlInitialised();

// A CURLOPT_WRITEFUNCTION that appends to the std::string given as CURLOPT_WRITEDATA.
// Runs inside libcurl, so nothing escapes: running out of memory makes the transfer
// fail with a write error.
std::size_t appendCurlBody(char* data, std::size_t size, std::size_t count, void* body) noexcept;

// A body with a ceiling, for answers from servers the shell does not control: the
// write callback refuses the piece that would take `text` past `limit` bytes, which
// ends the transfer with CURLE_WRITE_ERROR and sets `exceeded`. So at most `limit`
// bytes are ever held, however much the server sends.
struct CappedCurlBody {
    std::string text;
    std::size_t limit = 0;
    bool exceeded = false;
};
// The CURLOPT_WRITEFUNCTION for a CappedCurlBody given as CURLOPT_WRITEDATA.
std::size_t appendCappedCurlBody(char* data, std::size_t size, std::size_t count,
                                 void* body) noexcept;

// Sets `easy` up for one request to a local server, whatever its method: no proxy
// (a proxy from the environment must not see or answer a loopback request), no
// redirects, http and https only, the whole request within `limit` (at least 1 ms)
// without signals (the pools' threads run requests), and libcurl's message in
// `error` (CURL_ERROR_SIZE bytes), which must outlive the transfer.
void prepareLocalRequest(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                         char* error);

// Sets `easy` up for one request to a server on the network (the update feed and
// its downloads): the proxy the environment names, if any; certificates checked as
// libcurl does by default; up to five redirects, to https addresses only, so that a
// release host may hand the download to its storage without an encrypted request
// ever being redirected to a plain one; otherwise as prepareLocalRequest.
void prepareRequest(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                    char* error);

// prepareLocalRequest for one GET, the body appended to `body` (which must outlive
// the transfer).
void prepareLocalGet(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                     std::string* body, char* error);

// prepareLocalGet with the body capped (see CappedCurlBody).
void prepareLocalGet(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                     CappedCurlBody* body, char* error);

// Why a transfer failed, as a clause: libcurl's message from the error buffer when
// it left one, else the description of `result`. No line break or final period.
std::string curlFailureText(CURLcode result, const char* error);

}  // namespace halcyra

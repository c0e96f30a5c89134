/*
 * Configures libcurl easy handles, collects response bodies and words failures. The set-up
 * functions are layered: a GET builds on the local request, which builds on options common to
 * local and network requests, so a later layer only adds to the handle. None of them starts the
 * transfer; the caller does that, then passes the result and the same error buffer to
 * curlFailureText.
 */
#include "core/base/CurlSupport.h"

#include <curl/curl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace halcyra {

void ensureCurlInitialised() {
    // curl_global_init is not thread-safe itself; a function-local static runs it
    // exactly once.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    // Thrown outside the static's initialiser on purpose: a throw inside it would leave the static
    // unset, and the next call would run the set-up again.
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string("the HTTP library could not be initialised (") +
                                 curl_easy_strerror(result) + ")");
    }
}

std::size_t appendCurlBody(char* data, std::size_t size, std::size_t count, void* body) noexcept {
    try {
        static_cast<std::string*>(body)->append(data, size * count);
        return size * count;
    } catch (...) {
        // libcurl compares the returned count with the bytes it delivered, so 0 for a non-empty
        // piece aborts the transfer.
        return 0;
    }
}

std::size_t appendCappedCurlBody(char* data, std::size_t size, std::size_t count,
                                 void* body) noexcept {
    auto* capped = static_cast<CappedCurlBody*>(body);
    const std::size_t bytes = size * count;
    // The min keeps the subtraction from wrapping if `text` is already longer than `limit`. With
    // limit 10 and 8 bytes held, 2 more are accepted; a piece of 3 is refused whole and the text
    // stays at 8.
    if (bytes > capped->limit - std::min(capped->limit, capped->text.size())) {
        capped->exceeded = true;
        return 0;
    }
    // Running out of memory also returns 0 but leaves `exceeded` false, so the caller can tell the
    // two failures apart.
    return appendCurlBody(data, size, count, &capped->text);
}

namespace {

// What every request shares, wherever it goes.
void prepareAnyRequest(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                       char* error) {
    // libcurl reads a total timeout of 0 as no timeout, so zero and negative limits become 1.
    const long limitMs =
        static_cast<long>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
}

}  // namespace

void prepareLocalRequest(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                         char* error) {
    prepareAnyRequest(easy, url, limit, error);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
}

void prepareRequest(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                    char* error) {
    prepareAnyRequest(easy, url, limit, error);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    // Restricts redirect targets only; the first URL may still be plain http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

void prepareLocalGet(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                     std::string* body, char* error) {
    prepareLocalRequest(easy, url, limit, error);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendCurlBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
}

void prepareLocalGet(CURL* easy, const std::string& url, std::chrono::milliseconds limit,
                     CappedCurlBody* body, char* error) {
    prepareLocalRequest(easy, url, limit, error);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // This callback casts its last argument to CappedCurlBody, so it must be paired with that type
    // of WRITEDATA.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendCappedCurlBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
}

std::string curlFailureText(CURLcode result, const char* error) {
    std::string text = error != nullptr && error[0] != '\0' ? error : curl_easy_strerror(result);
    // Some libcurl versions end the buffer's message with a line break; the text is
    // set inside a sentence of the caller's.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    return text;
}

}  // namespace halcyra

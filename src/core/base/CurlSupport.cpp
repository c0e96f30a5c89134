#include "core/base/CurlSupport.h"

#include <curl/curl.h>

#include <stdexcept>
#include <string>

namespace halcyra {

void ensureCurlInitialised() {
    // curl_global_init is not thread-safe itself; a function-local static runs it
    // exactly once.
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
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
        return 0;
    }
}

}  // namespace halcyra

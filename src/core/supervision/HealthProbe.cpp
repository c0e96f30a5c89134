#include "core/supervision/HealthProbe.h"

#include <curl/curl.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/base/CurlSupport.h"
#include "core/base/JsonInteger.h"
#include "core/base/Seconds.h"

namespace halcyra {

namespace {

using nlohmann::json;

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    // Saturate instead of overflowing: a huge limit means "no deadline to speak of".
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + std::max(timeout, std::chrono::steady_clock::duration::zero());
}

std::string curlGet(const std::string& url, std::chrono::milliseconds limit) {
    ensureCurlInitialised();
    CurlEasy easy(curl_easy_init());
    if (!easy) {
        throw std::runtime_error("Could not fetch " + url +
                                 " (the HTTP library is out of memory).");
    }
    CappedCurlBody body{.limit = HealthProbe::maxAnswerBytes};
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    prepareLocalGet(h, url, limit, &body, error);
    const CURLcode result = curl_easy_perform(h);
    if (body.exceeded) {
        throw std::runtime_error("Could not fetch " + url + " (" + HealthProbe::tooLargeClause() +
                                 ").");
    }
    if (result != CURLE_OK) {
        throw std::runtime_error("Could not fetch " + url + " (" + curlFailureText(result, error) +
                                 ").");
    }
    return std::move(body.text);
}

// Not a coroutine itself: runBlocking already yields the awaitable. (GCC 12 also
// destroys the captures of a lambda written inside a co_await expression twice, so
// a `co_return co_await runBlocking(pool, [url] {...}, ...)` here would corrupt the
// heap.) The job owns its copy of the address: the awaitable may start after the
// caller's temporaries are gone.
asio::awaitable<std::string> curlGetOn(BlockingPool& pool, std::string url,
                                       std::chrono::milliseconds limit) {
    return runBlocking(
        pool, [url = std::move(url), limit] { return curlGet(url, limit); }, asio::use_awaitable);
}

}  // namespace

HealthProbe::TimedOut::TimedOut(std::string url_, Duration elapsed_)
    : std::runtime_error("The server at " + url_ + " did not report ready within " +
                         formatSeconds(elapsed_) + "."),
      url(std::move(url_)),
      elapsed(elapsed_) {}

HealthProbe::WrongServer::WrongServer(std::string url_, std::int32_t pid_)
    : std::runtime_error("Another server (pid " + std::to_string(pid_) + ") answered at " + url_ +
                         "."),
      url(std::move(url_)),
      pid(pid_) {}

std::optional<HealthProbe::Health> HealthProbe::decode(std::string_view body) {
    // Whatever fetched it: a fetch of its own may not cap what it reads.
    if (body.size() > maxAnswerBytes) {
        return std::nullopt;
    }
    const json object = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto ok = object.find("ok");
    if (ok == object.end() || !ok->is_boolean()) {
        return std::nullopt;
    }
    Health health;
    health.ok = ok->get<bool>();
    const auto build = object.find("build");
    if (build == object.end() || build->is_null()) {
        return health;
    }
    if (!build->is_object()) {
        return std::nullopt;
    }
    const auto pid = build->find("pid");
    if (pid == build->end() || pid->is_null()) {
        return health;
    }
    health.pid = jsonInteger<std::int32_t>(*pid);
    if (!health.pid) {
        return std::nullopt;
    }
    return health;
}

asio::awaitable<void> HealthProbe::waitLoop(std::string url, Duration timeout, Duration poll,
                                            std::optional<std::int32_t> expectPid, Fetch fetch) {
    const auto deadline = deadlineAfter(timeout);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        std::optional<Health> health;
        try {
            health = decode(co_await fetch(url));
        } catch (...) {
            // Nothing listening yet, a refused or cut connection: another attempt.
        }
        if (health && health->ok) {
            if (!expectPid || !health->pid || *health->pid == *expectPid) {
                co_return;
            }
            throw WrongServer(url, *health->pid);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw TimedOut(url, timeout);
        }
        timer.expires_after(poll);
        // Throws system_error (operation_aborted) when the wait is cancelled.
        co_await timer.async_wait(asio::use_awaitable);
    }
}

std::string HealthProbe::tooLargeClause() {
    return "the answer is larger than " + std::to_string(maxAnswerBytes / (1024 * 1024)) + " MiB";
}

HealthProbe::Fetch HealthProbe::curlFetch(BlockingPool& pool, std::chrono::milliseconds limit) {
    return [&pool, limit](const std::string& url) { return curlGetOn(pool, url, limit); };
}

}  // namespace halcyra

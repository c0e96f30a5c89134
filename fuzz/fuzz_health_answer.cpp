// The web server's health answer, as any body: the wait ends with ready, the wrong
// server (another process id than the one launched), or its deadline; nothing else.
#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>

#include "FuzzSupport.h"
#include "core/supervision/HealthProbe.h"

using namespace halcyra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(fuzz::text(data, size));
    constexpr std::int32_t launched = 4242;
    asio::io_context context;
    bool finished = false;
    std::exception_ptr outcome;
    // A deadline already passed: one attempt, one answer.
    HealthProbe::waitUntilOk(
        "http://127.0.0.1:1/api/health", HealthProbe::Duration::zero(),
        HealthProbe::Duration::zero(), launched,
        [body](const std::string&) -> asio::awaitable<std::string> { co_return body; },
        asio::bind_executor(context, [&](std::exception_ptr error) {
            finished = true;
            outcome = error;
        }));
    context.run();
    FUZZ_CHECK(finished);
    if (!outcome) return 0;
    try {
        std::rethrow_exception(outcome);
    } catch (const HealthProbe::WrongServer& wrong) {
        FUZZ_CHECK(wrong.pid != launched);
    } catch (const HealthProbe::TimedOut&) {
    }
    return 0;
}

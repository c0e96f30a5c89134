// How long after the web server first answers its health endpoint the shell
// publishes the page (AppState ready). An independent poller asks the endpoint
// every 2 ms to find the first answer; the supervisor polls every 250 ms, so the
// lag is bounded by one poll interval plus the hop to the main thread.
//
// Usage: supervisor_ready_bench [RUNS] [RESOURCES]
//   RESOURCES defaults to the assembled bundle in this build folder.
#include <curl/curl.h>
#include <glib.h>
#include <unistd.h>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/MainThread.h"
#include "core/platform/Pools.h"
#include "core/supervision/PortClaim.h"
#include "core/supervision/ProcessSupervisor.h"

using namespace halcyra;
using Clock = std::chrono::steady_clock;

namespace {

// Must report every byte as taken, or libcurl fails the transfer and the probe reads as no answer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One probe with a handle of its own. Connection errors, timeouts and bodies without the exact
// text "ok":true all return false, so the caller simply tries again.
bool answersOk(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // A stalled probe can hold up the join in main for about this long.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 500L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    const bool ok =
        curl_easy_perform(curl) == CURLE_OK && body.find("\"ok\":true") != std::string::npos;
    curl_easy_cleanup(curl);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 1 run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 11;
    const std::filesystem::path resources =
        argc > 2
            ? std::filesystem::path(argv[2])
            : std::filesystem::path(HALCYRA_BENCH_BUILD_DIR) / "Halcyra.app/Contents/Resources";
    curl_global_init(CURL_GLOBAL_DEFAULT);

    GMainContext* context = g_main_context_new();
    // This private context has no loop of its own: work queued on it runs only while the code
    // below iterates it.
    g_main_context_push_thread_default(context);
    MainThread main(context);
    std::vector<double> lags;

    for (int run = 0; run < runs; ++run) {
        // mkdtemp replaces the X's in place, so each run needs a fresh writable array.
        char pattern[] = "/tmp/halcyra-bench-XXXXXX";
        const std::filesystem::path home = ::mkdtemp(pattern);
        // Runs start their search 7 ports apart: 41000, 41007, 41014 and so on, each moving up by
        // one while the port is taken.
        int port = 41000 + run * 7;
        while (!isPortFree(port)) ++port;
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";

        // The supervisor's options point to the state and the registry. Declared before it, they
        // are destroyed after it at the end of the run.
        AppState state;
        ChildRegistry registry;
        ProcessSupervisor::Options options{
            .paths =
                Paths({{"HALCYRA_HOME", home.string()}, {"HALCYRA_RESOURCES", resources.string()}},
                      std::nullopt)};
        options.state = &state;
        options.mainThread = &main;
        options.parentPid = ::getpid();
        options.firstPort = port;
        options.registry = &registry;
        auto supervisor = ProcessSupervisor::create(std::move(options), sharedPool().context());

        std::atomic<bool> stopPolling{false};
        // Written by the poller thread without a lock, so it may be read only after the join.
        std::optional<Clock::time_point> firstAnswer;
        // Starts ahead of the supervisor so that probing is already under way when the server
        // comes up.
        std::thread poller([&] {
            while (!stopPolling && !answersOk(url))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Stays empty when polling was stopped first, which makes the run count as failed.
            if (!stopPolling) firstAnswer = Clock::now();
        });
        std::optional<Clock::time_point> ready;
        // Registered before start, so the change to ready cannot slip by unobserved.
        auto observation = state.status.observe([&](const ShellStatus& status) {
            if (status.kind() == ShellStatus::Kind::ready) ready = Clock::now();
        });
        supervisor->start();
        // FALSE keeps each iteration from blocking, so the loop spins, adds little delay of its
        // own to the measured time and can still notice the 60 s limit.
        const auto limit = Clock::now() + std::chrono::seconds(60);
        while (!ready && Clock::now() < limit) g_main_context_iteration(context, FALSE);
        // Ends the poller even when the server never answered; without it the join could wait
        // forever.
        stopPolling = true;
        poller.join();

        auto stopped = supervisor->stop(std::chrono::seconds(3), asio::use_future);
        // Keeps serving the context while the stop is pending, since a plain wait on the future
        // would leave work queued for this thread undone.
        while (stopped.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            g_main_context_iteration(context, FALSE);
        }
        std::filesystem::remove_all(home);
        // A failed run is left out of the figures, and the program fails only when no run
        // succeeded.
        if (!ready || !firstAnswer) {
            std::fprintf(stderr, "run %d: the server did not become ready\n", run + 1);
            continue;
        }
        // With an answer first seen 10 ms after one supervisor poll, the next poll comes 240 ms
        // later, so the lag is about 240 ms plus the hop. It can be slightly negative if the
        // supervisor's probe succeeds between two of the poller's.
        lags.push_back(std::chrono::duration<double, std::milli>(*ready - *firstAnswer).count());
    }
    g_main_context_pop_thread_default(context);
    if (lags.empty()) return 1;
    std::sort(lags.begin(), lags.end());
    // The middle of the sorted lags: index 5 of 11. An even count takes the upper of the two
    // middle values, index 2 of 4.
    const double median = lags[lags.size() / 2];
    std::printf("first health answer -> AppState ready, %zu runs\n", lags.size());
    std::printf("  min %.1f ms, median %.1f ms, max %.1f ms\n", lags.front(), median, lags.back());
    // The verdict is only printed; a missed goal still exits with 0.
    std::printf("  goal: median <= 280.0 ms (one 250 ms poll + 30 ms): %s\n",
                median <= 280.0 ? "met" : "MISSED");
    return 0;
}

// Whether the diagnostics export is bounded by its slowest source or by their sum.
// The five sources run against stand-in tools that take a known while (the setup
// check 1.2 s, the simulator and iPhone lists 0.8 s each through one fake xcrun, the
// Android list 1.0 s through a fake adb; no server, so the health answer is
// immediate). The benchmark times each source on its own, one after another, then
// the whole export (logs, sources, about.json, zip) in the same run.
//
// Usage: diagnostics_export_bench [RUNS]
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "core/diagnostics/DiagnosticsBundle.h"

using namespace halcyra;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

double timed(const std::function<asio::awaitable<void>()>& operation) {
    asio::io_context context;
    const auto start = Clock::now();
    asio::co_spawn(context, operation(), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    context.run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bench::ScratchFolder scratch("export-bench");
    if (scratch.path().empty()) return 1;
    const fs::path root = scratch.path();
    fs::create_directories(root / "data/logs");
    fs::create_directories(root / "tmp");
    {
        std::ofstream log(root / "data/logs/app.log");
        for (int i = 0; i < 20000; ++i)
            log << "[2026-03-01T09:30:05Z] line " << i << " of the log\n";
    }

    Paths paths(EnvironmentMap{}, std::nullopt);
    paths.home = root / "data";
    paths.logs = root / "data/logs";
    paths.python = script(root / "python", "sleep 1.2\necho '{\"ok\": true}'\n");
    DiagnosticsSources::Settings settings;
    settings.xcrun = script(root / "xcrun", "sleep 0.8\necho '{}'\n");
    settings.adbCandidates =
        std::vector<fs::path>{script(root / "adb", "sleep 1.0\necho 'List'\n")};
    settings.home = root;
    settings.temporaryFolder = root / "tmp";
    const LaunchEnvironment launch(EnvironmentMap{}, false);

    // Each operation is made before it is awaited: GCC 12 mishandles class-type
    // arguments copied inside a co_await expression.
    const fs::path phonesScratch = root / "tmp";
    const fs::path destination = root / "out.zip";
    const DiagnosticsBundle::About about;
    std::vector<double> sums, exports;
    for (int run = 0; run < runs; ++run) {
        double sum = 0;
        sum += timed([&]() -> asio::awaitable<void> {
            auto operation = DiagnosticsSources::fetchHealth(std::nullopt, settings);
            co_await std::move(operation);
        });
        sum += timed([&]() -> asio::awaitable<void> {
            auto operation = DiagnosticsSources::runDoctor(paths, 31100, settings);
            co_await std::move(operation);
        });
        sum += timed([&]() -> asio::awaitable<void> {
            auto operation = DiagnosticsSources::listSimulators(settings);
            co_await std::move(operation);
        });
        sum += timed([&]() -> asio::awaitable<void> {
            auto operation = DiagnosticsSources::listPhones(phonesScratch, settings);
            co_await std::move(operation);
        });
        sum += timed([&]() -> asio::awaitable<void> {
            auto operation = DiagnosticsSources::listAndroid(settings);
            co_await std::move(operation);
        });
        const double whole = timed([&]() -> asio::awaitable<void> {
            auto operation = DiagnosticsBundle::exportArchive(destination, paths, std::nullopt,
                                                              launch, about, settings);
            co_await std::move(operation);
        });
        std::printf("run %d: sources one after another %.2f s, whole export %.2f s\n", run + 1, sum,
                    whole);
        sums.push_back(sum);
        exports.push_back(whole);
    }
    std::printf(
        "\nmedian: sources one after another %.2f s, whole export %.2f s "
        "(slowest source 1.2 s)\n",
        bench::median(sums), bench::median(exports));
    return 0;
}

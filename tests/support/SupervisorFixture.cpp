/*
 * Sets up what a real supervisor needs inside a test and tears it down again: a private GLib
 * context, the shared state, options that point at a temporary home, and a list of the supervisors
 * made. The test thread plays the main thread, so steps queued on the context run while waitFor or
 * the destructor iterates it. A test takes options, may change them, and passes them to
 * makeSupervisor, which remembers the result so that the destructor can stop it before the state
 * goes away.
 */
#include "support/SupervisorFixture.h"

#include <unistd.h>
#include <asio/use_future.hpp>

#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "core/platform/Pools.h"
#include "core/supervision/PortClaim.h"

namespace halcyra::test {

std::filesystem::path bundleResources() {
    return std::filesystem::path(HALCYRA_TEST_BUILD_DIR) / "Halcyra.app/Contents/Resources";
}

int freePortForTest() {
    std::random_device seed;
    // The process id is mixed in so that test processes running side by side differ even if the
    // random device gives them the same seed.
    std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(20000, 59000);
    for (;;) {
        const int port = pick(random);
        // The fallback port right above must be free too in the tests that need it.
        if (isPortFree(port) && isPortFree(port + 1)) return port;
    }
}

SupervisorFixture::SupervisorFixture()
    : home_("halcyra-supervisor-"), context_(g_main_context_new()) {
    // MainThread is built on a context that is already this thread's default. The destructor has
    // to pop it on the same thread, and before the last reference is dropped.
    g_main_context_push_thread_default(context_);
    main_ = std::make_unique<MainThread>(context_);
    state_ = std::make_unique<AppState>();
}

SupervisorFixture::~SupervisorFixture() {
    // Never leave a child behind, whatever the test did.
    for (auto& supervisor : supervisors_) stop(supervisor, std::chrono::seconds(1));
    // stop ignores whether its wait succeeded, so children may still be registered here.
    registry_.terminateAllNow(1.0);
    // Let queued main-thread steps run before the state they target goes away.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    state_.reset();
    main_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

ProcessSupervisor::Options SupervisorFixture::options(int port) {
    const EnvironmentMap environment{{"HALCYRA_HOME", home_.path().string()},
                                     {"HALCYRA_RESOURCES", bundleResources().string()}};
    ProcessSupervisor::Options options{.paths = Paths(environment, std::nullopt)};
    options.state = state_.get();
    options.mainThread = main_.get();
    options.parentPid = ::getpid();
    options.firstPort = port;
    options.registry = &registry_;
    // Two steps up from Halcyra.app/Contents/Resources is the bundle itself, Halcyra.app.
    options.bundlePath = bundleResources().parent_path().parent_path().string();
    options.appVersion = "0.1.0";
    options.appBuild = {"abc123", std::nullopt};
    return options;
}

std::shared_ptr<ProcessSupervisor> SupervisorFixture::makeSupervisor(
    ProcessSupervisor::Options options) {
    auto supervisor = ProcessSupervisor::create(std::move(options), sharedPool().context());
    supervisors_.push_back(supervisor);
    return supervisor;
}

bool SupervisorFixture::waitFor(const std::function<bool()>& condition,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The iteration does not block. The pause comes only when nothing was dispatched, so a
        // full queue drains at once and an idle wait does not spin.
        if (!g_main_context_iteration(context_, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return true;
}

void SupervisorFixture::stop(const std::shared_ptr<ProcessSupervisor>& supervisor,
                             std::chrono::steady_clock::duration grace) {
    // Blocking on the future would keep this thread from iterating the context, and steps queued
    // for the main thread would not run meanwhile. Polling it through waitFor keeps them going.
    auto done = supervisor->stop(grace, asio::use_future);
    waitFor([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

ProcessSupervisor::Snapshot SupervisorFixture::snapshot(
    const std::shared_ptr<ProcessSupervisor>& supervisor) {
    auto future = supervisor->snapshot(asio::use_future);
    // Unlike stop, this blocks without iterating the context, so queued main-thread steps stay
    // queued until the answer arrives.
    return future.get();
}

std::vector<std::string> SupervisorFixture::appLogTexts() const {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] (.*)$)");
    std::vector<std::string> texts;
    std::istringstream in(readFile(home_.path() / "logs/app.log"));
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        // "[2024-01-02T03:04:05Z] ready" becomes "ready". A line without a stamp is kept whole, so
        // it still shows up in comparisons.
        texts.push_back(std::regex_match(line, match, stamp) ? std::string(match[1]) : line);
    }
    return texts;
}

bool SupervisorFixture::isReady() const {
    return state_->status.get().kind() == ShellStatus::Kind::ready;
}

std::string SupervisorFixture::failure() const {
    return state_->status.get().message();
}

}  // namespace halcyra::test

#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/MainThread.h"
#include "core/supervision/AppState.h"
#include "core/supervision/ChildRegistry.h"
#include "core/supervision/ProcessSupervisor.h"
#include "support/TempDir.h"

namespace halcyra::test {

// The assembled bundle's resources in the build folder.
std::filesystem::path bundleResources();

// A port nobody listens on, spread over a wide range so that tests running in
// parallel rarely pick the same one (and a taken one is skipped).
int freePortForTest();

// Runs a real supervisor against the assembled bundle in a temporary data folder,
// with a private GLib context standing in for the main loop (iterated by the test
// thread while it waits).
class SupervisorFixture : public ::testing::Test {
protected:
    SupervisorFixture();
    ~SupervisorFixture() override;

    ProcessSupervisor::Options options(int port);
    std::shared_ptr<ProcessSupervisor> makeSupervisor(ProcessSupervisor::Options options);
    // Iterates the main context until the condition holds (false after the limit).
    bool waitFor(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
    void stop(const std::shared_ptr<ProcessSupervisor>& supervisor,
              std::chrono::steady_clock::duration grace = std::chrono::seconds(3));
    ProcessSupervisor::Snapshot snapshot(const std::shared_ptr<ProcessSupervisor>& supervisor);
    // app.log's lines without their time stamps.
    std::vector<std::string> appLogTexts() const;
    bool isReady() const;
    std::string failure() const;

    TempDir home_;
    GMainContext* context_;
    std::unique_ptr<MainThread> main_;
    std::unique_ptr<AppState> state_;
    ChildRegistry registry_;
    std::vector<std::shared_ptr<ProcessSupervisor>> supervisors_;
};

}  // namespace halcyra::test

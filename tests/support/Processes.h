#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halcyra::test {

// Starts a real process for a test (argv[0] is looked up on PATH). With
// `ownGroup` the child leads a new process group. Returns its id, or -1.
pid_t startProcess(const std::vector<std::string>& argv, bool ownGroup = false);

// Starts `sh -c script` and returns its id.
pid_t startShell(const std::string& script, bool ownGroup = false);

// Waits (up to the limit) for the child to exit and reaps it; its status, or -1.
int reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Polls the condition every 10 ms until it holds or the limit passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `body` in a forked copy of the test process and returns what it returned
// (0 to 255), or -1 when it did not end within the limit (the copy is then killed).
// For a step that could block or run away: the test fails instead of hanging.
int runInChild(const std::function<int()>& body,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Kills and reaps every test process still registered (call in TearDown).
class ProcessGuard {
public:
    ~ProcessGuard();
    pid_t add(pid_t pid);

private:
    std::vector<pid_t> pids_;
};

}  // namespace halcyra::test

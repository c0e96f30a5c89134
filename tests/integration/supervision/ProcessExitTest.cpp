// The process's way out through the exit gate, in a real process (halcyra-exit-host):
// whichever thread takes the exit, the process ends by itself with status 0, its
// children stopped and its work folders gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/supervision/ProcessFacts.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The lines of a log without their time stamps.
std::vector<std::string> logTexts(const fs::path& log) {
    std::vector<std::string> texts;
    std::istringstream in(test::readFile(log));
    for (std::string line; std::getline(in, line);) {
        const auto text = line.find("] ");
        texts.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    return texts;
}

TEST(ProcessExit, EndsWithStatusZeroAndCleansUpWhicheverThreadTakesTheExit) {
    struct Case {
        const char* mode;
        const char* line;
    };
    // "stall": the main thread never comes back to its main loop and keeps using a
    // library's state, as a shell busy realizing its first window under load does.
    const Case cases[] = {
        {"serve", "exit(0) on the main thread"},
        {"stall", "exit(0) from a background thread: the main thread did not take it in time"},
    };
    for (const auto& [mode, line] : cases) {
        SCOPED_TRACE(mode);
        test::TempDir dir{"halcyra-exit-"};
        const auto log = dir / "app.log";
        const auto temporary = dir / "tmp";
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t host = ::fork();
        if (host == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::execl(HALCYRA_EXIT_HOST, HALCYRA_EXIT_HOST, mode, log.c_str(), temporary.c_str(),
                    nullptr);
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        FILE* out = ::fdopen(pipeFds[0], "r");
        int child = 0;
        char folderText[4096] = {};
        const int read = std::fscanf(out, "ready %d %4095s", &child, folderText);
        std::fclose(out);
        const fs::path folder = folderText;
        const auto childFacts = read == 2 ? ProcessInspector::facts(child) : std::nullopt;

        const int status = test::reap(host, 30s);
        if (status == -1) {
            ::kill(host, SIGKILL);
            test::reap(host);
        }
        ASSERT_EQ(read, 2);
        ASSERT_TRUE(childFacts.has_value());
        ASSERT_NE(status, -1) << "the process did not end";
        EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status) << " ("
                                          << ::strsignal(WTERMSIG(status)) << ")";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_THAT(logTexts(log), ElementsAre(line));
        EXPECT_FALSE(fs::exists(folder)) << folder;
        const bool childGone = test::eventually(
            [&] { return !ProcessInspector::isSameLiveProcess(child, childFacts->startTime); });
        EXPECT_TRUE(childGone) << "the child registry's clean-up did not run";
        if (!childGone) ::kill(child, SIGKILL);
    }
}

}  // namespace
}  // namespace halcyra

// Work folders in a temporary folder that several shells of one user share: each
// shell holds its own while it works, and a start sweeps only what shells that ended
// without cleaning up left behind.
#include "core/base/WorkFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/base/RandomUuid.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kPrefixes[] = {"halcyra-diagnostics-", "halcyra-upload-"};

// A process of its own (another shell, as far as the folder can tell) that holds a
// work folder in `temporary` until it is killed.
struct HoldingProcess {
    pid_t pid = -1;
    fs::path folder;

    explicit HoldingProcess(const fs::path& temporary) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::execl(HALCYRA_EXIT_HOST, HALCYRA_EXIT_HOST, "hold", temporary.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        FILE* out = ::fdopen(pipeFds[0], "r");
        int ignored = 0;
        char text[4096] = {};
        if (std::fscanf(out, "ready %d %4095s", &ignored, text) == 2) folder = text;
        std::fclose(out);
    }
    void kill() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        test::reap(pid);
        pid = -1;
    }
    ~HoldingProcess() { kill(); }
};

fs::path makeFolder(const fs::path& path) {
    fs::create_directories(path / "logs");
    test::writeFile(path / "logs/app.log", "redacted lines\n");
    return path;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

TEST(WorkFolder, SweepRemovesWhatEndedShellsLeftAndNothingInUse) {
    test::TempDir dir{"halcyra-sweep-"};
    const fs::path temporary = dir.path();

    // Left behind by shells that ended in the middle of their work.
    const auto leftDiagnostics = makeFolder(temporary / ("halcyra-diagnostics-" + randomUuid()));
    const auto leftUpload = makeFolder(temporary / ("halcyra-upload-" + randomUuid()));
    HoldingProcess killed(temporary);
    ASSERT_TRUE(fs::is_directory(killed.folder));
    killed.kill();

    // Still in use: by another live shell, and by this process itself.
    HoldingProcess running(temporary);
    ASSERT_TRUE(fs::is_directory(running.folder));
    const WorkFolder own(temporary / ("halcyra-diagnostics-" + randomUuid()));
    ASSERT_TRUE(fs::is_directory(own.path()));

    // Not ours: other names, a file, a link, another user's folder.
    const auto uuid = randomUuid();
    const auto report = makeFolder(temporary / ("Halcyra Report " + uuid));
    const auto lowered = makeFolder(temporary / ("halcyra-upload-" + lowerCase(uuid)));
    const auto longer = makeFolder(temporary / ("halcyra-diagnostics-export-" + uuid));
    const auto update = makeFolder(temporary / ("halcyra-update-" + uuid));
    const auto file = temporary / ("halcyra-upload-" + randomUuid());
    test::writeFile(file, "a file, not a folder");
    const auto target = makeFolder(temporary / "linked");
    const auto link = temporary / ("halcyra-upload-" + randomUuid());
    fs::create_directory_symlink(target, link);
    std::vector<fs::path> kept = {running.folder, own.path(), report,
                                  lowered,        longer,     update,
                                  file,           link,       target / "logs/app.log"};
    if (::geteuid() == 0) {
        const auto foreign = makeFolder(temporary / ("halcyra-upload-" + randomUuid()));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign);
    }

    EXPECT_THAT(WorkFolder::sweep(temporary, kPrefixes),
                UnorderedElementsAre(leftDiagnostics, leftUpload, killed.folder));
    for (const auto& path : {leftDiagnostics, leftUpload, killed.folder}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;

    // Once its shell has gone, the other shell's folder is a leftover too.
    running.kill();
    EXPECT_THAT(WorkFolder::sweep(temporary, kPrefixes), UnorderedElementsAre(running.folder));
}

TEST(WorkFolder, IsMadeForItsOwnerAloneAndRemovedWithItsObject) {
    test::TempDir dir{"halcyra-work-"};
    fs::path path;
    {
        // The temporary folder itself may not exist yet.
        const WorkFolder work(dir / "missing" / ("halcyra-upload-" + randomUuid()));
        path = work.path();
        ASSERT_TRUE(fs::is_directory(path));
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
        test::writeFile(path / "body", "multipart body");
    }
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace halcyra

// Throughput of LogFile::append against plain write(2) doing the same file-system
// work (one append per call, the same rotation to ".1" past the size limit).
// Usage: logfile_bench [MiB per run, default 64] [runs per side, default 9]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "BenchSupport.h"
#include "core/supervision/LogFile.h"

namespace {

namespace fs = std::filesystem;
using halcyra::LogFile;

// Set by the signal handler and polled by the append loop and the round loop, so a stop unwinds
// normally and the scratch folder is still removed.
std::atomic<bool> interrupted{false};

extern "C" void onSignal(int) {
    interrupted.store(true);
}

// The baseline: what a careful hand-written appender does, without LogFile's lock
// and no-throw wrapping.
class RawAppender {
public:
    // Opens without truncating while size_ starts at 0, so the rotation count is right only for an
    // absent or empty file; timedRun removes both logs first.
    explicit RawAppender(const fs::path& url) : url_(url), rotated_(url.string() + ".1") {
        fd_ = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    ~RawAppender() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawAppender(const RawAppender&) = delete;
    RawAppender& operator=(const RawAppender&) = delete;

    // Rotates before writing, so a chunk never straddles two files and one that lands exactly on
    // the threshold still fits. The rename replaces an earlier ".1", leaving at most two files.
    void append(const char* data, std::size_t size) {
        if (size_ + size > LogFile::rotateThreshold) {
            ::close(fd_);
            ::rename(url_.c_str(), rotated_.c_str());
            fd_ = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            size_ = 0;
        }
        // Counted before the loop, because the loop uses up `size` as it writes.
        size_ += size;
        // write(2) may take only part of the buffer, so this advances until nothing is left. An
        // interrupted call is retried; any other error, or a zero count, gives up the rest of this
        // chunk.
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                break;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }

private:
    fs::path url_;
    std::string rotated_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

struct Case {
    const char* name;
    std::size_t chunk;
};

// A file that is not there is no error here, so this also serves the first run.
void removeLogs(const fs::path& url) {
    std::error_code ignored;
    fs::remove(url, ignored);
    fs::remove(url.string() + ".1", ignored);
}

// One timed run from an absent log, opening and closing included, in MB/s (10^6 bytes).
template <typename Appender>
double timedRun(const fs::path& url, const std::string& chunk, std::uint64_t total) {
    removeLogs(url);
    // Whole chunks only: 64 MiB in 100-byte chunks is 671088 calls, and the last 64 bytes are not
    // written.
    const std::uint64_t calls = total / chunk.size();
    const auto start = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the appender before the clock is read again, which puts the
        // closing inside the measured time.
        Appender appender(url);
        // Relaxed order is enough, as the flag publishes no other data.
        for (std::uint64_t i = 0; i < calls && !interrupted.load(std::memory_order_relaxed); ++i) {
            // The two append signatures differ; the branch that does not fit Appender is discarded
            // at compile time.
            if constexpr (std::is_same_v<Appender, LogFile>) {
                appender.append(std::string_view(chunk));
            } else {
                appender.append(chunk.data(), chunk.size());
            }
        }
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Counts the planned calls, so the figure means nothing after an interruption; main drops it
    // then. For example, 67108800 bytes in 0.5 s give 134.2 MB/s.
    return static_cast<double>(calls * chunk.size()) / 1e6 / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    // At least 1 MiB, since a zero or non-numeric argument would leave nothing to write and a
    // ratio of 0 / 0.
    const std::uint64_t total = std::max<std::uint64_t>(mib, 1) * 1024 * 1024;

    try {
        const halcyra::bench::ScratchFolder scratch("logfile-bench");
        if (scratch.path().empty()) {
            std::fprintf(stderr, "logfile_bench: cannot create a temporary folder\n");
            return 1;
        }
        const fs::path url = scratch.path() / "bench.log";
        const Case cases[] = {{"100-byte lines", 100}, {"64 KiB chunks", std::size_t{64} * 1024}};

        // Prints the parent of the scratch folder because the results depend on the file system it
        // lies on.
        std::printf(
            "LogFile::append vs write(2): %llu MiB per run (%llu rotations), "
            "median of %d runs, in %s\n\n",
            static_cast<unsigned long long>(total >> 20),
            static_cast<unsigned long long>(total / LogFile::rotateThreshold), runs,
            scratch.path().parent_path().c_str());
        std::printf("%-16s %12s %12s %8s %s\n", "case", "raw MB/s", "append MB/s", "ratio",
                    "goal >= 0.90");
        for (const Case& c : cases) {
            std::string chunk(c.chunk, 'x');
            chunk.back() = '\n';
            std::vector<double> raw;
            std::vector<double> logged;
            // One unmeasured pair first, so neither side pays for a cold start. Then
            // interleaved, alternating which side goes first, so that drift in the
            // machine's state (page cache, write-back, clock frequency) falls on both
            // sides alike.
            timedRun<RawAppender>(url, chunk, total);
            timedRun<LogFile>(url, chunk, total);
            for (int r = 0; r < runs && !interrupted.load(); ++r) {
                if (r % 2 == 0) {
                    raw.push_back(timedRun<RawAppender>(url, chunk, total));
                    logged.push_back(timedRun<LogFile>(url, chunk, total));
                } else {
                    logged.push_back(timedRun<LogFile>(url, chunk, total));
                    raw.push_back(timedRun<RawAppender>(url, chunk, total));
                }
            }
            // Leaves before the medians, so a partial series or a cut-short run is never reported.
            if (interrupted.load()) {
                break;
            }
            const double rawMedian = halcyra::bench::median(raw);
            const double loggedMedian = halcyra::bench::median(logged);
            // Judged unrounded: 0.8996 prints as 0.900 and is still MISSED.
            const double ratio = loggedMedian / rawMedian;
            std::printf("%-16s %12.1f %12.1f %8.3f %s\n", c.name, rawMedian, loggedMedian, ratio,
                        ratio >= 0.9 ? "met" : "MISSED");
        }
        removeLogs(url);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "logfile_bench: %s\n", e.what());
        return 1;
    }
    // 130 is the shell convention for SIGINT (128 + 2); a stop by SIGTERM returns it too.
    return interrupted.load() ? 130 : 0;
}

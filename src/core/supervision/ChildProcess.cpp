#include "core/supervision/ChildProcess.h"

#include <sys/wait.h>
#include <asio/post.hpp>

#include <array>
#include <cerrno>

#include "core/platform/Pools.h"

namespace halcyra {
namespace {

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return raw;
}

// Reaps the child; -1 when it was somehow reaped elsewhere already.
int blockingReap(pid_t pid) {
    int raw = 0;
    for (;;) {
        const pid_t result = ::waitpid(pid, &raw, 0);
        if (result == pid) return decodeStatus(raw);
        if (result < 0 && errno == EINTR) continue;
        return -1;
    }
}

}  // namespace

ChildProcess::LaunchResult ChildProcess::launch(asio::io_context& context,
                                                const SpawnOptions& options,
                                                std::shared_ptr<LogFile> log, ExitHandler onExit) {
    auto spawned = spawnProcess(options);
    if (!spawned.process) return spawned.errorMessage;
    auto child = std::make_shared<ChildProcess>(PassKey{}, context, std::move(*spawned.process),
                                                std::move(log), std::move(onExit));
    child->startReading(child->stdout_);
    child->startReading(child->stderr_);
    child->watchExit();
    return child;
}

ChildProcess::ChildProcess(PassKey, asio::io_context& context, SpawnedProcess process,
                           std::shared_ptr<LogFile> log, ExitHandler onExit)
    : pid_(process.pid),
      context_(context),
      stdout_(context, process.standardOutput.release()),
      stderr_(context, process.standardError.release()),
      log_(std::move(log)),
      onExit_(std::move(onExit)) {
    if (process.pidfd) pidfd_.emplace(context, process.pidfd.release());
}

ChildProcess::~ChildProcess() {
    // Every asynchronous operation holds a strong reference, so by now none is
    // pending; an unreaped child (only possible if the io_context stopped) is
    // reaped on the blocking pool so that it never lingers as a zombie.
    if (isRunning()) {
        const pid_t pid = pid_;
        asio::post(blockingPool().executor(), [pid] { blockingReap(pid); });
    }
}

bool ChildProcess::isRunning() const {
    std::lock_guard lock(mutex_);
    return !status_.has_value();
}

std::optional<int> ChildProcess::terminationStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void ChildProcess::clearExitHandler() {
    ExitHandler dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(onExit_);
        onExit_ = nullptr;
    }
}

void ChildProcess::whenReaped(std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (!status_) {
            reapWaiters_.push_back(std::move(done));
            return;
        }
    }
    done();
}

void ChildProcess::stopCopyingOutput() {
    // Closing from another thread than the io_context's is safe: pending reads
    // complete with operation_aborted and post nothing else.
    asio::post(context_, [self = shared_from_this()] {
        std::error_code ignored;
        self->stdout_.close(ignored);
        self->stderr_.close(ignored);
    });
}

void ChildProcess::startReading(asio::posix::stream_descriptor& pipe) {
    auto buffer = std::make_shared<std::array<char, 64 * 1024>>();
    auto self = shared_from_this();
    // A small recursive read loop: each completion appends what arrived and asks for more.
    struct Reader {
        std::shared_ptr<ChildProcess> self;
        asio::posix::stream_descriptor* pipe;
        std::shared_ptr<std::array<char, 64 * 1024>> buffer;
        void operator()(const std::error_code& error, std::size_t count) {
            if (count > 0 && self->log_)
                self->log_->append(std::string_view(buffer->data(), count));
            if (error) return;  // end of stream, or closed by stopCopyingOutput
            pipe->async_read_some(asio::buffer(*buffer), std::move(*this));
        }
    };
    pipe.async_read_some(asio::buffer(*buffer), Reader{self, &pipe, buffer});
}

void ChildProcess::watchExit() {
    auto self = shared_from_this();
    if (pidfd_) {
        pidfd_->async_wait(asio::posix::stream_descriptor::wait_read,
                           [self](const std::error_code&) {
                               // Readable: the child has exited, so this reap does not block.
                               self->reaped(blockingReap(self->pid_));
                           });
        return;
    }
    // Without pidfds a blocking thread waits for the child instead.
    asio::post(blockingPool().executor(), [self] {
        const int status = blockingReap(self->pid_);
        asio::post(self->context_, [self, status] { self->reaped(status); });
    });
}

void ChildProcess::reaped(int status) {
    ExitHandler handler;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        status_ = status;
        handler = std::move(onExit_);
        onExit_ = nullptr;
        waiters.swap(reapWaiters_);
    }
    if (pidfd_) {
        std::error_code ignored;
        pidfd_->close(ignored);
    }
    if (handler) handler(status);
    for (auto& waiter : waiters) waiter();
}

}  // namespace halcyra

#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/supervision/LogFile.h"
#include "core/supervision/Spawn.h"

namespace halcyra {

// One launched child whose standard output and error are copied, byte for byte
// and as they arrive, into a log, and whose exit is observed (through its pidfd)
// and reaped by this object. The exit handler runs once, on a thread of the given
// io_context, with the termination status: the exit code, or the number of the
// signal that ended it.
//
// Until it is reaped here the child's id cannot be reused, so signalling
// `pid()` while `isRunning()` is safe.
// Thread affinity: any thread; the small mutable state sits behind one mutex that
// is never held while calling out.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    using ExitHandler = std::function<void(int status)>;
    using LaunchResult = std::variant<std::shared_ptr<ChildProcess>, std::string>;

    // Starts the child; on failure, the system's sentence for why. The exit handler
    // is installed before the child can exit, so no exit is missed.
    static LaunchResult launch(asio::io_context& context, const SpawnOptions& options,
                               std::shared_ptr<LogFile> log, ExitHandler onExit);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True until the child's exit has been observed and reaped.
    bool isRunning() const;
    // The termination status once the child has been reaped.
    std::optional<int> terminationStatus() const;
    // Its exit will reach nobody.
    void clearExitHandler();
    // Calls `done` once the child has been reaped: at once on the calling thread when
    // it already was, else on a thread of the io_context right after the reap. Unlike
    // the exit handler it cannot be cleared, and any number may wait.
    void whenReaped(std::function<void()> done);
    // Stops copying its output (whatever it still writes is discarded by the
    // pipe's closing).
    void stopCopyingOutput();

private:
    struct PassKey {};

public:
    ChildProcess(PassKey, asio::io_context& context, SpawnedProcess process,
                 std::shared_ptr<LogFile> log, ExitHandler onExit);

private:
    void startReading(asio::posix::stream_descriptor& pipe);
    void watchExit();
    void reaped(int status);

    const pid_t pid_;
    asio::io_context& context_;
    asio::posix::stream_descriptor stdout_;
    asio::posix::stream_descriptor stderr_;
    std::optional<asio::posix::stream_descriptor> pidfd_;
    std::shared_ptr<LogFile> log_;

    mutable std::mutex mutex_;
    ExitHandler onExit_;                              // guarded by mutex_
    std::vector<std::function<void()>> reapWaiters_;  // guarded by mutex_
    std::optional<int> status_;                       // guarded by mutex_
};

}  // namespace halcyra

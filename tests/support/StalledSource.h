#pragma once

// A capture source whose opening hangs, the way a microphone hangs on a sound server
// that does not answer: GStreamer's file source reading a named pipe that nobody has
// opened for writing blocks in its state change until somebody does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/TempDir.h"

namespace halcyra::test {

class StalledSource {
public:
    StalledSource() { ::mkfifo(fifo().c_str(), 0600); }
    // Lets every opening still hanging go on (to an immediate end of data), so that no
    // thread stays blocked on the pipe after the test.
    ~StalledSource() {
        {
            std::lock_guard lock(mutex_);
            over_ = true;
        }
        changed_.notify_all();
        if (releaser_.joinable()) releaser_.join();
        release();
    }
    StalledSource(const StalledSource&) = delete;
    StalledSource& operator=(const StalledSource&) = delete;

    // The source fragment for GstAudioCapture: 16 kHz mono 16-bit audio from the pipe.
    std::string source() const {
        return "filesrc location=" + fifo().string() +
               " ! rawaudioparse use-sink-caps=false format=pcm pcm-format=s16le"
               " sample-rate=16000 num-channels=1";
    }

    // Releases the openings after `delay` from a thread of its own, unless the test
    // ends first: code that wrongly waits for the opening on the test's own thread
    // then comes back, and the test fails instead of hanging.
    void releaseAfter(std::chrono::milliseconds delay) {
        releaser_ = std::thread([this, delay] {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, delay, [this] { return over_; })) {
                lock.unlock();
                release();
            }
        });
    }

    // Opens the pipe for writing and closes it again: every opening that hangs on it
    // returns, and its reads end at once.
    void release() const {
        for (int round = 0; round < 5; ++round) {
            const int writer = ::open(fifo().c_str(), O_WRONLY | O_NONBLOCK);
            if (writer < 0) return;  // nobody waits for it
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ::close(writer);
        }
    }

private:
    std::filesystem::path fifo() const { return folder_ / "microphone"; }

    TempDir folder_{"halcyra-stalled-"};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool over_ = false;
    std::thread releaser_;
};

}  // namespace halcyra::test

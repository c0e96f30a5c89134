#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace halcyra {

// Remembers the thread an object was created on and checks, in debug builds,
// that later calls come from that thread. Release builds keep the member (so the
// layout does not differ between configurations) but check nothing.
class ThreadAffinity {
public:
    ThreadAffinity() : owner_(std::this_thread::get_id()) {}

    bool isOwnerThread() const { return std::this_thread::get_id() == owner_; }
    void assertOwnerThread() const { assert(isOwnerThread() && "called from the wrong thread"); }

private:
    std::thread::id owner_;
};

// For an object used by one thread at a time, though not always the same one (work
// on a strand moves between a pool's threads): checks, in debug builds, that no two
// calls overlap. Hold the scope for the length of each call.
class SequentialUse {
public:
    class [[nodiscard]] Scope {
    public:
        explicit Scope(std::atomic<bool>& busy) : busy_(busy) {
            [[maybe_unused]] const bool overlapping = busy_.exchange(true);
            assert(!overlapping && "called from two threads at once");
        }
        ~Scope() { busy_.store(false); }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    Scope enter() { return Scope(busy_); }

private:
    std::atomic<bool> busy_{false};
};

}  // namespace halcyra

#pragma once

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

}  // namespace halcyra

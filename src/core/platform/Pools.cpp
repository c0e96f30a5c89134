#include "core/platform/Pools.h"

#include <algorithm>

namespace halcyra {

SharedPool::SharedPool(unsigned threads) : work_(asio::make_work_guard(context_)) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

SharedPool::~SharedPool() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

SharedPool& sharedPool() {
    // A handful of threads is plenty: everything on this pool is short and
    // non-blocking, and strands serialise the owners that need it.
    static auto* pool = new SharedPool(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    return *pool;
}

BlockingPool& blockingPool() {
    // Blocked threads cost little; diagnostics runs several tools at once and
    // must not queue them behind each other.
    static auto* pool = new BlockingPool(16);
    return *pool;
}

}  // namespace halcyra

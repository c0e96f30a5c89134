#pragma once

#include <mutex>
#include <utility>

namespace halcyra {

// One value behind a mutex, for state that several threads read and replace whole
// (the delegate's current supervisor, read by the quit path from any thread).
//
// Thread affinity: any thread. Each `get` and each `set` is atomic with respect to
// the others: a reader sees the old value or the whole new one. The lock is held
// only to copy or move the value, never while other code of the caller's runs
// (an old value's destructor, `modify`'s function), so that code may use this
// object again without deadlocking on the non-recursive mutex.
template <typename T>
class LockedValue {
public:
    explicit LockedValue(T initial) : value_(std::move(initial)) {}
    LockedValue(const LockedValue&) = delete;
    LockedValue& operator=(const LockedValue&) = delete;

    // A copy of the current value.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Replaces the value. The old one is released after the lock is: its destructor
    // may be arbitrary code (a supervisor's, say).
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            std::swap(value_, value);
        }
    }

    // Reads the value, lets `change` edit a copy, and assigns the copy back. The two
    // halves are separately atomic, not the whole: of two concurrent modifications
    // the later assignment wins. Callers that only read and replace never notice.
    template <typename F>
    void modify(F&& change) {
        T copy = get();
        std::forward<F>(change)(copy);
        set(std::move(copy));
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

}  // namespace halcyra

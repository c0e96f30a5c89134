/*
 * Checks that a value shared between threads is replaced as a whole, and that callers' code can
 * re-enter it. In the two threaded tests a reader polls get while the main thread calls set; an
 * atomic flag ends the loop and join comes before the results are checked.
 */
#include "core/supervision/LockedValue.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace halcyra {
namespace {

// Large enough that a torn copy would show: every field is derived from `serial`.
struct Snapshot {
    int serial = 0;
    std::array<int, 64> copies{};
    std::string text = "0";

    static Snapshot numbered(int serial) {
        Snapshot snapshot;
        snapshot.serial = serial;
        snapshot.copies.fill(serial);
        // The length varies too: 101 x's for serial 1, 149 for 49, 100 again for 50. A copy mixing
        // two values can therefore differ in length as well as in digits.
        snapshot.text = std::string(100 + serial % 50, 'x') + std::to_string(serial);
        return snapshot;
    }
    bool consistent() const {
        for (const int copy : copies) {
            if (copy != serial) return false;
        }
        // Serial 0 is the default-constructed start value with the text "0"; numbered(0) would put
        // 100 x's in front.
        return text == (serial == 0 ? "0" : numbered(serial).text);
    }
};

TEST(LockedValue, ReaderSeesTheOldOrTheWholeNewValue) {
    LockedValue<Snapshot> value{Snapshot()};
    std::atomic<bool> done{false};
    // Plain ints suffice for both counters: the reader thread alone changes them, and they are
    // read after join.
    int torn = 0;
    int backwards = 0;
    std::thread reader([&] {
        int last = 0;
        while (!done) {
            const auto seen = value.get();
            if (!seen.consistent()) ++torn;
            if (seen.serial < last) ++backwards;
            last = seen.serial;
        }
    });
    for (int serial = 1; serial <= 20000; ++serial) value.set(Snapshot::numbered(serial));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(value.get().serial, 20000);
}

struct Supervisor {
    int generation;
};

TEST(LockedValue, StartsEmptyAndIsReplacedWhole) {
    LockedValue<std::shared_ptr<const Supervisor>> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!done) {
            const auto seen = current.get();
            // Null is the start value and thus allowed.
            if (seen && seen->generation != 1) ++wrong;
        }
    });
    current.set(std::make_shared<const Supervisor>(Supervisor{1}));
    done = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_NE(current.get(), nullptr);
}

// The old value's destructor and `modify`'s function are the caller's code; either
// may use the same object again, which would deadlock if the lock were still held.
TEST(LockedValue, CallersCodeMayUseTheValueAgain) {
    LockedValue<std::shared_ptr<int>> value{nullptr};
    int seenByDeleter = -1;
    value.set(std::shared_ptr<int>(new int(1), [&](int* old) {
        const auto current = value.get();
        // -1 would mean the deleter never ran and 0 that it found the value empty; 2 shows the new
        // value is in place before the old one is released.
        seenByDeleter = current ? *current : 0;
        delete old;
    }));
    value.set(std::make_shared<int>(2));  // releases the first one
    EXPECT_EQ(seenByDeleter, 2);

    value.modify([&](std::shared_ptr<int>& copy) {
        // The function edits a copy that is stored after it returns, so get still yields the
        // pointer to 2 here and the one to 3 afterwards.
        EXPECT_EQ(value.get(), copy);
        copy = std::make_shared<int>(*copy + 1);
    });
    EXPECT_EQ(*value.get(), 3);
}

}  // namespace
}  // namespace halcyra

/*
 * Checks a stream of values with a reading side, next(), and a writing side, the continuation,
 * which can be copied or moved to another thread. Stream::make() gives the connected pair; what is
 * yielded waits in a buffer until next() takes it, and an empty optional from next() marks the
 * end. The first tests yield everything before test::runToEnd drains the stream, while the last
 * three drive an io_context by hand to control when a wait begins, resumes or is cancelled. The
 * result of yield() tells the producer whether the stream still takes values.
 */
#include "core/dictation/AsyncStream.h"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "unit/dictation/RunToEnd.h"

namespace halcyra {
namespace {

using Stream = AsyncStream<int>;

// Reads the stream to its end.
asio::awaitable<std::vector<int>> readAll(Stream stream) {
    std::vector<int> values;
    for (;;) {
        std::optional<int> value = co_await stream.next(asio::use_awaitable);
        if (!value) break;
        values.push_back(*value);
    }
    co_return values;
}

TEST(AsyncStream, DeliversBufferedValuesInOrderThenEndsAfterFinish) {
    auto [stream, continuation] = Stream::make();
    for (int i = 1; i <= 4; ++i) EXPECT_TRUE(continuation.yield(i));
    continuation.finish();
    EXPECT_EQ(test::runToEnd(readAll(std::move(stream))), (std::vector<int>{1, 2, 3, 4}));
}

TEST(AsyncStream, ABoundedStreamKeepsOnlyTheNewestUnreadValues) {
    // Room for three unread values: 4 pushes out 1 and 5 pushes out 2, which leaves 3, 4, 5.
    auto [stream, continuation] = Stream::make(Stream::Buffering::bufferingNewest(3));
    // A value pushed out still counts as yielded: the producer is not told to slow down.
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(continuation.yield(i));
    continuation.finish();
    EXPECT_EQ(test::runToEnd(readAll(std::move(stream))), (std::vector<int>{3, 4, 5}));
}

TEST(AsyncStream, EndsWhenTheLastCopyOfTheContinuationGoesAway) {
    auto [stream, continuation] = Stream::make();
    {
        auto copy = continuation;
        copy.yield(7);
        continuation = Stream::make().second;  // the first stream keeps one writer: `copy`
        copy.yield(8);
    }
    // finish() was never called here. The scope's end destroyed `copy`, the last writer, and that
    // alone must end the stream, or readAll would wait for ever. What was buffered before still
    // arrives.
    EXPECT_EQ(test::runToEnd(readAll(std::move(stream))), (std::vector<int>{7, 8}));
}

TEST(AsyncStream, ValuesAfterTheEndAreDropped) {
    auto [stream, continuation] = Stream::make();
    continuation.yield(1);
    continuation.finish();
    EXPECT_FALSE(continuation.yield(2));
    continuation.finish();  // a second finish changes nothing
    EXPECT_EQ(test::runToEnd(readAll(std::move(stream))), (std::vector<int>{1}));
}

TEST(AsyncStream, AGoneReaderDropsWhatIsBufferedAndEverythingAfter) {
    auto [stream, continuation] = Stream::make();
    continuation.yield(1);
    { Stream gone = std::move(stream); }
    // `gone` was destroyed with the 1 still unread, so the writer finds no reader left.
    EXPECT_FALSE(continuation.yield(2));
}

TEST(AsyncStream, AWaitingReaderResumesOnItsOwnThreadWithValuesFromAnother) {
    asio::io_context context;
    auto [stream, continuation] = Stream::make();
    const auto readerThread = std::this_thread::get_id();
    std::vector<int> received;
    bool allOnReaderThread = true;
    asio::co_spawn(
        context,
        [&, reader = std::move(stream)]() mutable -> asio::awaitable<void> {
            for (;;) {
                std::optional<int> value = co_await reader.next(asio::use_awaitable);
                if (!value) co_return;
                // Accumulates with &&, so a single resumption on the producer's thread stays
                // visible to the end.
                allOnReaderThread = allOnReaderThread && std::this_thread::get_id() == readerThread;
                received.push_back(*value);
            }
        },
        asio::detached);
    // The producer may run ahead of the reader, even before context.run() starts, so the default
    // stream must keep every value it has not yet delivered.
    std::thread producer([writer = std::move(continuation)] {
        for (int i = 0; i < 500; ++i) writer.yield(i);
        writer.finish();
    });
    // The reader runs inside this call, on the test's own thread, so `received` needs no lock.
    context.run();
    producer.join();

    ASSERT_EQ(received.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(received[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnReaderThread);
}

TEST(AsyncStream, AValueIsNeverHandedOverInsideTheCallThatAsksForIt) {
    asio::io_context context;
    auto [stream, continuation] = Stream::make();
    continuation.yield(3);
    std::optional<int> got;
    // The 3 is already buffered, yet the handler must be queued on the context and not called from
    // within next(); `got` therefore stays empty until run().
    stream.next(asio::bind_executor(context, [&](std::optional<int> value) { got = value; }));
    EXPECT_EQ(got, std::nullopt);
    context.run();
    EXPECT_EQ(got, 3);
}

TEST(AsyncStream, CancellingTheWaitEndsTheStreamForTheReader) {
    asio::io_context context;
    auto [stream, continuation] = Stream::make();
    asio::cancellation_signal cancel;
    bool waiting = false;
    // The outer optional tells whether the wait has returned, the inner one what it returned.
    std::optional<std::optional<int>> outcome;
    asio::co_spawn(
        context,
        [&, reader = std::move(stream)]() mutable -> asio::awaitable<void> {
            waiting = true;
            std::optional<int> value = co_await reader.next(asio::use_awaitable);
            outcome = value;
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    while (!waiting) context.run_one();
    // `waiting` is set just before next(), so this runs whatever is still ready. An `outcome` that
    // is still empty afterwards shows the reader really is suspended.
    context.poll();
    ASSERT_FALSE(outcome.has_value());

    cancel.emit(asio::cancellation_type::terminal);
    context.poll();
    ASSERT_TRUE(outcome.has_value());
    // Cancelling looks to the reader like a normal end, an empty value, and the writer is turned
    // away from then on.
    EXPECT_EQ(*outcome, std::nullopt);
    EXPECT_FALSE(continuation.yield(1));
}

}  // namespace
}  // namespace halcyra

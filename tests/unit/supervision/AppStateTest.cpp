/*
 * Checks when the observable properties of the application state notify their observers, and when
 * a subscription stops delivering. Most tests attach a Counter to one property of a fresh
 * AppState, drive it with set() and compare the running count, so setting an equal value must
 * leave the count alone. modify() is tested separately because it notifies without comparing. The
 * last two tests use a bare ObservableProperty to fix the lifetime rules of subscriptions.
 */
#include "core/supervision/AppState.h"

#include <gtest/gtest.h>

namespace halcyra {
namespace {

// Counts notifications of one property.
template <typename T>
struct Counter {
    // The callback captures this, so a Counter has to stay at the address where it was built while
    // its subscription is active.
    explicit Counter(ObservableProperty<T>& property)
        : subscription(property.observe([this](const T&) { ++count; })) {}
    int count = 0;
    // Declared after count so that it is destroyed first: the callback is detached while the
    // integer it increments still exists.
    Subscription subscription;
};

TEST(AppState, StartsBootingRunningAndEmpty) {
    AppState state;
    EXPECT_EQ(state.status.get(), ShellStatus::booting());
    EXPECT_EQ(state.worker.get(), WorkerStatus::running());
    EXPECT_EQ(state.url.get(), std::nullopt);
    EXPECT_EQ(state.portNotice.get(), std::nullopt);
    EXPECT_EQ(state.overrideNotice.get(), std::nullopt);
    EXPECT_EQ(state.locationNotice.get(), std::nullopt);
    EXPECT_EQ(state.bootMessage.get(), std::nullopt);
}

TEST(AppState, StatusNotifiesOnlyOnChange) {
    AppState state;
    Counter counter(state.status);
    struct Step {
        ShellStatus value;
        int expectedCount;
    } steps[] = {
        {ShellStatus::ready(), 1},     {ShellStatus::ready(), 1},     {ShellStatus::failed("a"), 2},
        {ShellStatus::failed("b"), 3}, {ShellStatus::failed("b"), 3}, {ShellStatus::booting(), 4},
    };
    // The counts are cumulative over one counter. Going from failed("a") to failed("b") raises it
    // from 2 to 3, because the message takes part in the comparison.
    for (const auto& step : steps) {
        state.status.set(step.value);
        EXPECT_EQ(counter.count, step.expectedCount);
    }
    EXPECT_EQ(state.status.get(), ShellStatus::booting());
}

TEST(AppState, WorkerComparesMessages) {
    AppState state;
    Counter counter(state.worker);
    // Equal to the initial value, so it is not counted. The two different offline messages account
    // for the final 2.
    state.worker.set(WorkerStatus::running());
    state.worker.set(WorkerStatus::offline("exited"));
    state.worker.set(WorkerStatus::offline("exited"));
    state.worker.set(WorkerStatus::offline("restart failed"));
    EXPECT_EQ(counter.count, 2);
}

TEST(AppState, UrlComparesFullText) {
    AppState state;
    Counter counter(state.url);
    state.url.set(Url::parse("http://127.0.0.1:31100"));
    state.url.set(Url::parse("http://127.0.0.1:31100"));
    EXPECT_EQ(counter.count, 1);
    // Same place, different text: a change.
    state.url.set(Url::parse("http://127.0.0.1:31100/"));
    EXPECT_EQ(counter.count, 2);
    state.url.set(std::nullopt);
    EXPECT_EQ(counter.count, 3);
}

TEST(AppState, NoticesNotifyFromTextToNoneButNotNoneToNone) {
    AppState state;
    Counter counter(state.portNotice);
    // The property starts empty, so this first set compares none with none.
    state.portNotice.set(std::nullopt);
    EXPECT_EQ(counter.count, 0);
    state.portNotice.set("Port 31100 was busy");
    state.portNotice.set(std::nullopt);
    EXPECT_EQ(counter.count, 2);
}

TEST(AppState, InPlaceChangeAlwaysNotifiesAndObserversSeeTheNewValue) {
    AppState state;
    std::vector<std::optional<std::string>> seen;
    auto subscription =
        state.bootMessage.observe([&](const auto& value) { seen.push_back(value); });
    // Changes nothing, yet the observer is called, which is why seen begins with nullopt.
    state.bootMessage.modify([](auto&) {});
    state.bootMessage.modify([](auto& value) { value = "moving"; });
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{std::nullopt, "moving"}));
}

TEST(Observable, EndedSubscriptionsAreNotCalledEvenMidNotification) {
    ObservableProperty<int> property(0);
    int first = 0;
    int second = 0;
    // Declared before the first observer so that its callback can refer to it, although it is
    // assigned later.
    Subscription secondSubscription;
    // The first observer ends the second one's subscription while a change is being told.
    auto firstSubscription = property.observe([&](int) {
        ++first;
        secondSubscription.reset();
    });
    secondSubscription = property.observe([&](int) { ++second; });
    // Both subscriptions are active when this change starts. The second count stays 0 because the
    // first observer runs earlier and ends the other subscription before its turn.
    property.set(1);
    property.set(2);
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 0);

    firstSubscription.reset();
    property.set(3);
    EXPECT_EQ(first, 2);
}

TEST(Observable, SubscriptionMayOutliveTheProperty) {
    Subscription subscription;
    {
        ObservableProperty<int> property(0);
        subscription = property.observe([](int) {});
    }
    subscription.reset();  // must not touch the destroyed property
    SUCCEED();
}

}  // namespace
}  // namespace halcyra

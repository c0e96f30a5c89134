#include "core/supervision/QuitCoordinator.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cassert>
#include <exception>
#include <system_error>

#include "core/base/Seconds.h"

namespace halcyra {
namespace {

// What `drive` waits for: the orderly stop finished, or the deadline passed.
enum class Event { stopped, deadline };

// Only the first event is ever read. Later ones (a stop finishing after the
// force-stop began, deadlines re-armed after the outcome) are kept while there is
// room and otherwise dropped, which nobody can tell apart from keeping them.
constexpr std::size_t kEventBuffer = 8;

std::string joined(const std::vector<int>& ids) {
    std::string text;
    for (const int id : ids) {
        if (!text.empty()) text += ", ";
        text += std::to_string(id);
    }
    return text;
}

}  // namespace

// Everything a quit run needs, shared by the coordinator and the tasks it starts, so
// that a task finishing late never reaches freed memory. All fields below `requests`
// are touched on the strand only.
struct QuitCoordinator::State : std::enable_shared_from_this<State> {
    using TimePoint = MonotonicClock::TimePoint;

    State(Duration givenStopDeadline, Duration givenRepeatDeadline, Log givenLog, Stop givenStop,
          ForceStop givenForceStop, asio::any_io_executor givenExecutor, MonotonicClock& givenClock)
        : stopDeadline(givenStopDeadline),
          repeatDeadline(givenRepeatDeadline),
          log(std::move(givenLog)),
          stop(std::move(givenStop)),
          forceStop(std::move(givenForceStop)),
          clock(givenClock),
          executor(std::move(givenExecutor)),
          strand(asio::make_strand(executor)),
          events(strand, kEventBuffer) {}

    void request(std::string reason, OutcomeHandler done);
    asio::awaitable<void> drive();
    asio::awaitable<void> runStop();
    std::string shortenDeadline();
    void arm(TimePoint at);
    void cancelTimer();
    std::string elapsed() const;
    void finish(Outcome result);
    void assertOnStrand() const { assert(strand.running_in_this_thread()); }

    const Duration stopDeadline;
    const Duration repeatDeadline;
    const Log log;
    const Stop stop;
    const ForceStop forceStop;
    MonotonicClock& clock;
    const asio::any_io_executor executor;
    const asio::strand<asio::any_io_executor> strand;
    // The stream `drive` waits on. Not thread-safe by itself: every send and the
    // receive happen on the strand.
    asio::experimental::channel<void(std::error_code, Event)> events;

    std::atomic<int> requests{0};

    bool runStarted = false;
    std::optional<Outcome> outcome;
    std::vector<OutcomeHandler> waiting;
    std::optional<TimePoint> started;
    std::optional<TimePoint> deadline;
    std::unique_ptr<MonotonicClock::Alarm> timer;
};

void QuitCoordinator::State::request(std::string reason, OutcomeHandler done) {
    assertOnStrand();
    const int number = requests.fetch_add(1) + 1;

    if (runStarted) {
        const std::string change = shortenDeadline();
        log(reason + ": quit requested again (request " + std::to_string(number) +
            ") while stopping; " + change);
        if (outcome) {
            done(*outcome);
        } else {
            waiting.push_back(std::move(done));
        }
        return;
    }

    log(reason + ": quit requested; stopping the children (deadline " +
        formatSeconds(stopDeadline) + ")");
    runStarted = true;
    waiting.push_back(std::move(done));
    // A task of its own, started after this step rather than inside it (co_spawn
    // would enter it at once, being on the strand already): requests queued behind
    // this one are taken first, and find no deadline to move yet. The run holds the
    // state: it must finish even if the coordinator is gone.
    asio::post(strand, [self = shared_from_this()] {
        asio::co_spawn(
            self->strand, [self] { return self->drive(); }, asio::detached);
    });
}

asio::awaitable<void> QuitCoordinator::State::drive() {
    assertOnStrand();
    started = clock.now();
    arm(*started + stopDeadline);
    // Off the strand, so that a stop which keeps its thread busy cannot hold up later
    // requests: they must still be able to bring the deadline closer.
    asio::co_spawn(
        executor, [self = shared_from_this()] { return self->runStop(); }, asio::detached);

    const Event first = co_await events.async_receive(asio::use_awaitable);
    assertOnStrand();

    if (first == Event::stopped) {
        cancelTimer();
        log("stopped after " + elapsed());
        finish(Outcome::stopped);
        co_return;
    }

    // The stop task is left running: cancelling it half way would leave the
    // supervisor in a state nobody planned for, and its late event is never read.
    log("the stop did not finish after " + elapsed() +
        "; force-stopping the app's own children (SIGTERM, then SIGKILL)");
    std::vector<int> survivors;
    std::string failure;
    try {
        survivors = co_await forceStop();
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    // A force-stop that hops elsewhere (to the main thread, say) may resume us there;
    // the steps below belong on the strand.
    co_await asio::post(strand, asio::use_awaitable);
    assertOnStrand();
    if (!failure.empty()) {
        // Nobody knows what is left; the outcome is still `forced`, since the
        // orderly stop did not finish either.
        log("forced after " + elapsed() + ", but the force-stop failed: " + failure);
    } else if (survivors.empty()) {
        log("forced after " + elapsed() + "; no child is left");
    } else {
        log("forced after " + elapsed() + ", but " + joined(survivors) + " still run");
    }
    finish(Outcome::forced);
}

asio::awaitable<void> QuitCoordinator::State::runStop() {
    try {
        co_await stop();
    } catch (...) {
        // A failed stop did not stop the children; the deadline will force them.
        co_return;
    }
    asio::post(strand, [self = shared_from_this()] {
        self->events.try_send(std::error_code(), Event::stopped);
    });
}

std::string QuitCoordinator::State::shortenDeadline() {
    assertOnStrand();
    const TimePoint candidate = clock.now() + repeatDeadline;
    if (deadline && candidate < *deadline) {
        arm(candidate);
        return "forcing it in " + formatSeconds(repeatDeadline) + " at most";
    }
    return "the deadline stays";
}

void QuitCoordinator::State::arm(TimePoint at) {
    assertOnStrand();
    cancelTimer();
    deadline = at;
    // The alarm runs on the strand, where the channel lives, and cancelling it there
    // is exact, so a re-armed deadline never delivers the old one. It holds the state
    // weakly: the state owns the alarm, and a strong reference would keep both alive
    // until the deadline.
    timer = clock.schedule(strand, at, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->events.try_send(std::error_code(), Event::deadline);
    });
}

void QuitCoordinator::State::cancelTimer() {
    if (!timer) return;
    timer->cancel();
    timer.reset();
}

std::string QuitCoordinator::State::elapsed() const {
    if (!started) return "0 s";
    return formatSeconds(clock.now() - *started);
}

void QuitCoordinator::State::finish(Outcome result) {
    assertOnStrand();
    outcome = result;
    auto callers = std::move(waiting);
    waiting.clear();
    for (auto& done : callers) done(result);
}

QuitCoordinator::QuitCoordinator(Duration stopDeadline, Duration repeatDeadline, Log log, Stop stop,
                                 ForceStop forceStop, asio::any_io_executor executor,
                                 MonotonicClock& clock)
    : state_(std::make_shared<State>(stopDeadline, repeatDeadline, std::move(log), std::move(stop),
                                     std::move(forceStop), executor, clock)),
      executor_(std::move(executor)) {}

QuitCoordinator::~QuitCoordinator() = default;

void QuitCoordinator::request(std::string reason, OutcomeHandler done) {
    // Always posted, never dispatched: a request made on the strand itself must not
    // run its step inside the caller's, and its handler must not run inside `quit`.
    asio::post(state_->strand,
               [state = state_, reason = std::move(reason), done = std::move(done)]() mutable {
                   state->request(std::move(reason), std::move(done));
               });
}

int QuitCoordinator::requestCount() const {
    return state_->requests.load();
}

std::string_view rawValue(QuitCoordinator::Outcome outcome) {
    switch (outcome) {
        case QuitCoordinator::Outcome::stopped:
            return "stopped";
        case QuitCoordinator::Outcome::forced:
            return "forced";
    }
    return "stopped";
}

std::optional<QuitCoordinator::Outcome> outcomeFromRawValue(std::string_view text) {
    if (text == "stopped") return QuitCoordinator::Outcome::stopped;
    if (text == "forced") return QuitCoordinator::Outcome::forced;
    return std::nullopt;
}

}  // namespace halcyra

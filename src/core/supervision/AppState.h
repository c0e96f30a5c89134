#pragma once

#include <optional>
#include <string>

#include "core/base/Observable.h"
#include "core/base/Url.h"

namespace halcyra {

// What the main window shows: failed (with the sentence for the failure screen),
// booting, or ready.
class ShellStatus {
public:
    enum class Kind { failed, booting, ready };

    static ShellStatus failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static ShellStatus booting() { return {Kind::booting, {}}; }
    static ShellStatus ready() { return {Kind::ready, {}}; }

    Kind kind() const { return kind_; }
    // The failure sentence; empty for the other cases.
    const std::string& message() const { return message_; }

    friend bool operator==(const ShellStatus&, const ShellStatus&) = default;

private:
    ShellStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// The worker's last known state: offline (with its message) or running.
class WorkerStatus {
public:
    enum class Kind { offline, running };

    static WorkerStatus offline(std::string message) { return {Kind::offline, std::move(message)}; }
    static WorkerStatus running() { return {Kind::running, {}}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    friend bool operator==(const WorkerStatus&, const WorkerStatus&) = default;

private:
    WorkerStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// The one observable shell state, owned by the application delegate for the life
// of the process. Each field notifies its observers only when its value changes
// (`set`); an in-place change (`modify`) always notifies.
//
// Thread affinity: the main thread (the thread that created it), checked in debug
// builds. Code on other executors hops to the main thread for every change.
class AppState {
public:
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    ObservableProperty<ShellStatus> status{ShellStatus::booting()};
    // Written by the supervisor; no view shows it.
    ObservableProperty<WorkerStatus> worker{WorkerStatus::running()};
    // The page address; none until the first ready, and never set back to none by the shell.
    ObservableProperty<std::optional<Url>> url{std::nullopt};
    ObservableProperty<std::optional<std::string>> portNotice{std::nullopt};
    ObservableProperty<std::optional<std::string>> overrideNotice{std::nullopt};
    ObservableProperty<std::optional<std::string>> locationNotice{std::nullopt};
    ObservableProperty<std::optional<std::string>> bootMessage{std::nullopt};
};

}  // namespace halcyra

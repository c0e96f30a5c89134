#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/ThreadAffinity.h"

namespace halcyra {

// Ends an observation when destroyed (or when reset). Movable, not copyable.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, {});
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, {})) cancel();
    }

private:
    std::function<void()> cancel_;
};

// One observable value. Assigning an equal value stores it and tells nobody;
// assigning a different value tells every observer once; an in-place change
// always tells them, because it cannot cheaply know whether anything changed.
//
// Thread affinity: the thread that created it (the main thread for UI state);
// checked in debug builds. Observers may subscribe or unsubscribe while being
// notified; an observer removed during a notification is not called afterwards.
template <typename T>
class ObservableProperty {
public:
    using Observer = std::function<void(const T&)>;

    explicit ObservableProperty(T initial = T{}) : value_(std::move(initial)) {}
    ObservableProperty(const ObservableProperty&) = delete;
    ObservableProperty& operator=(const ObservableProperty&) = delete;

    const T& get() const {
        affinity_.assertOwnerThread();
        return value_;
    }

    void set(T newValue) {
        affinity_.assertOwnerThread();
        if (newValue == value_) {
            value_ = std::move(newValue);
            return;
        }
        value_ = std::move(newValue);
        notify();
    }

    template <typename F>
    void modify(F&& change) {
        affinity_.assertOwnerThread();
        std::forward<F>(change)(value_);
        notify();
    }

    // The observer is called after each change with the new value; not with the current one.
    [[nodiscard]] Subscription observe(Observer observer) {
        affinity_.assertOwnerThread();
        const std::uint64_t id = registry_->nextId++;
        registry_->observers.emplace(id, std::make_shared<Observer>(std::move(observer)));
        std::weak_ptr<Registry> weak = registry_;
        return Subscription([weak, id] {
            if (auto registry = weak.lock()) registry->observers.erase(id);
        });
    }

private:
    struct Registry {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<Observer>> observers;
    };

    void notify() {
        // Snapshot the ids so that observers can (un)subscribe while we iterate.
        std::vector<std::uint64_t> ids;
        ids.reserve(registry_->observers.size());
        for (const auto& entry : registry_->observers) ids.push_back(entry.first);
        auto keepAlive = registry_;
        for (auto id : ids) {
            auto it = keepAlive->observers.find(id);
            if (it == keepAlive->observers.end()) continue;
            auto observer = it->second;
            (*observer)(value_);
        }
    }

    ThreadAffinity affinity_;
    T value_;
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace halcyra

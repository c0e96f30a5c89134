#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace halcyra {

// A move-only `void()` callable. Work handed between executors often owns
// move-only state (coroutine handlers, promises), which std::function cannot hold.
// Thread affinity: none; a value is used by one thread at a time.
class UniqueFunction {
public:
    UniqueFunction() = default;

    template <typename F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_v<F&>)
        UniqueFunction(F&& f)  // NOLINT(google-explicit-constructor): used like std::function
        : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    void operator()() { impl_->call(); }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Model final : Concept {
        explicit Model(F&& f) : fn(std::move(f)) {}
        explicit Model(const F& f) : fn(f) {}
        void call() override { fn(); }
        F fn;
    };
    std::unique_ptr<Concept> impl_;
};

}  // namespace halcyra

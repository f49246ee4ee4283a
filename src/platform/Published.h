#pragma once

#include <sigc++/signal.h>

#include <utility>

namespace platform {

// A field whose every write is announced to observers before it is made, also a write
// that leaves the value as it was: observers re-read what they show after the signal, so
// a skipped announcement would leave a view stale.
template <typename T> class Published {
public:
    explicit Published(sigc::signal<void()>& willChange, T initial = T {})
        : willChange_(willChange)
        , value_(std::move(initial))
    {
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }

    void set(T value)
    {
        willChange_.emit();
        value_ = std::move(value);
    }

    // One announced write that changes the value in place (insert, erase, clear).
    template <typename F> decltype(auto) mutate(F&& change)
    {
        willChange_.emit();
        return std::forward<F>(change)(value_);
    }

private:
    sigc::signal<void()>& willChange_;
    T value_;
};

} // namespace platform

#pragma once

#include <sigc++/signal.h>

#include <memory>
#include <utility>

namespace platform {

// A field whose every write is announced to observers before it is made, also a write
// that leaves the value as it was: observers re-read what they show after the signal, so
// a skipped announcement would leave a view stale.
//
// The value is held as a shared immutable snapshot: `snapshot()` hands out the current value
// for O(1), and the value a snapshot shows never changes, so it may be read on any thread.
// A write after a snapshot was handed out builds a new value and replaces the pointer; while
// no snapshot is out, writes change the value in place. Used from one thread only (the owner's).
template <typename T> class Published {
public:
    explicit Published(sigc::signal<void()>& willChange, T initial = T {})
        : willChange_(willChange)
        , value_(std::make_shared<T>(std::move(initial)))
    {
    }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }

    // The current value, unchanged by later writes.
    std::shared_ptr<const T> snapshot() const
    {
        shared_ = true;
        return value_;
    }

    void set(T value)
    {
        willChange_.emit();
        value_ = std::make_shared<T>(std::move(value));
        shared_ = false;
    }

    // One announced write that changes the value (insert, erase, clear).
    template <typename F> decltype(auto) mutate(F&& change)
    {
        willChange_.emit();
        if (shared_) {
            // Whether a snapshot is still held cannot be told without racing its release on
            // another thread, so a handed-out value is never written again.
            value_ = std::make_shared<T>(std::as_const(*value_));
            shared_ = false;
        }
        return std::forward<F>(change)(*value_);
    }

private:
    sigc::signal<void()>& willChange_;
    std::shared_ptr<T> value_;
    mutable bool shared_ = false; // a snapshot of value_ was handed out
};

} // namespace platform

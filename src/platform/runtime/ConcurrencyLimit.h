#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace platform {

// At most `limit` holders at once; others wait their turn, first come first served. A wait
// ends early, with operation_aborted, when its task is cancelled, and then takes no place.
// Thread-safe; a place may be released on any thread.
class ConcurrencyLimit : public std::enable_shared_from_this<ConcurrencyLimit> {
public:
    // One place, given back when the permit is destroyed.
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept
            : owner_(std::move(other.owner_))
        {
        }
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();
        explicit operator bool() const noexcept { return owner_ != nullptr; }

    private:
        friend class ConcurrencyLimit;
        explicit Permit(std::shared_ptr<ConcurrencyLimit> owner)
            : owner_(std::move(owner))
        {
        }
        std::shared_ptr<ConcurrencyLimit> owner_;
    };

    // Throws std::invalid_argument for a limit of zero.
    static std::shared_ptr<ConcurrencyLimit> create(std::size_t limit);
    ConcurrencyLimit(const ConcurrencyLimit&) = delete;
    ConcurrencyLimit& operator=(const ConcurrencyLimit&) = delete;

    // Waits for a place. Call it from a coroutine that runs on a strand (or another serial
    // executor): the wake-up is delivered there.
    boost::asio::awaitable<Permit> acquire();

    std::size_t limit() const noexcept { return limit_; }
    std::size_t holders() const;
    std::size_t waiting() const;

private:
    struct Waiter;
    explicit ConcurrencyLimit(std::size_t limit);
    void release();

    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t holders_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

} // namespace platform

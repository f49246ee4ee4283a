#include "platform/runtime/ConcurrencyLimit.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <stdexcept>

namespace platform {

namespace asio = boost::asio;

// A waiting coroutine sleeps on a timer that never expires by itself; its turn comes as an
// expiry set on the waiter's own executor, which also ends a wait that has not begun yet.
struct ConcurrencyLimit::Waiter {
    explicit Waiter(const asio::any_io_executor& executor)
        : timer(executor, asio::steady_timer::time_point::max())
    {
    }
    asio::steady_timer timer;
    bool granted = false; // under the limit's mutex
};

ConcurrencyLimit::Permit& ConcurrencyLimit::Permit::operator=(Permit&& other) noexcept
{
    if (this != &other) {
        if (owner_)
            owner_->release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

ConcurrencyLimit::Permit::~Permit()
{
    if (owner_)
        owner_->release();
}

std::shared_ptr<ConcurrencyLimit> ConcurrencyLimit::create(std::size_t limit)
{
    if (limit == 0)
        throw std::invalid_argument("a concurrency limit needs at least one place");
    return std::shared_ptr<ConcurrencyLimit>(new ConcurrencyLimit(limit));
}

ConcurrencyLimit::ConcurrencyLimit(std::size_t limit)
    : limit_(limit)
{
}

std::size_t ConcurrencyLimit::holders() const
{
    std::lock_guard lock(mutex_);
    return holders_;
}

std::size_t ConcurrencyLimit::waiting() const
{
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

asio::awaitable<ConcurrencyLimit::Permit> ConcurrencyLimit::acquire()
{
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
        std::lock_guard lock(mutex_);
        if (holders_ < limit_ && waiters_.empty()) {
            ++holders_;
            co_return Permit(shared_from_this());
        }
        waiters_.push_back(waiter);
    }
    try {
        co_await waiter->timer.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Woken by the turn (the expiry cancels the wait) or by cancellation: told below.
    }
    {
        std::lock_guard lock(mutex_);
        // A turn that came together with a cancellation is kept; the holder gives it back.
        if (waiter->granted)
            co_return Permit(shared_from_this());
        std::erase(waiters_, waiter);
    }
    throw boost::system::system_error(asio::error::operation_aborted);
}

void ConcurrencyLimit::release()
{
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            --holders_;
            return;
        }
        // The place passes straight to the first waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    auto executor = next->timer.get_executor();
    asio::post(executor, [next] { next->timer.expires_at(asio::steady_timer::time_point::min()); });
}

} // namespace platform

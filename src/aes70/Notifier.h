#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace aes70 {

// Wakes every coroutine waiting in wait() when notifyAll() is called. Used only from one
// strand: waiters test their condition before waiting, so no wake-up can be missed.
class Notifier {
public:
    explicit Notifier(const boost::asio::any_io_executor& io)
        : timer_(io, boost::asio::steady_timer::time_point::max())
    {
    }

    // Returns when notified; throws operation_aborted when the waiting task is cancelled.
    boost::asio::awaitable<void> wait()
    {
        namespace asio = boost::asio;
        boost::system::error_code ec;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }

    void notifyAll() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

} // namespace aes70

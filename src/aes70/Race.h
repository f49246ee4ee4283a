#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <type_traits>

namespace aes70 {

// Runs `operation` against `limit`, a timer already set to its expiry; the first to end
// decides. The operation's result or error leaves, or `timeoutError()` is thrown when the
// limit passed first; the loser is cancelled and awaited before this returns. A cancelled
// caller gets operation_aborted once both have ended. The limit is a plain timer wait, so an
// operation that wins costs no exception, only the timer's cancellation.
// Runs the operation on the caller's executor, which must be a strand: a cancellation is
// then passed on inline, never queued to a frame that may be gone (Asio 1.26).
template <typename T, typename Timer, typename TimeoutError>
boost::asio::awaitable<T> firstToEnd(boost::asio::awaitable<T> operation, Timer& limit, TimeoutError timeoutError)
{
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(operation), asio::deferred), limit.async_wait(asio::deferred));
    if constexpr (std::is_void_v<T>) {
        auto [order, error, limitCode]
            = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (error)
                std::rethrow_exception(error);
            co_return;
        }
        if (limitCode)
            throw boost::system::system_error(limitCode); // the wait was cancelled: so was the caller
        throw timeoutError();
    } else {
        auto [order, error, value, limitCode]
            = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (error)
                std::rethrow_exception(error);
            co_return std::move(value);
        }
        if (limitCode)
            throw boost::system::system_error(limitCode);
        throw timeoutError();
    }
}

} // namespace aes70

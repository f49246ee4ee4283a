#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <stdexcept>

namespace aes70 {

// Runs `operation` and `rival` side by side; the first to end decides: its result or its
// error leaves, the other is cancelled and awaited before this returns. `rival` is meant to
// end only by throwing (a time limit). Both run on the caller's executor, which must be a
// strand: a cancellation is then passed on inline, never queued to a frame that may be gone
// (Asio 1.26 dispatches it and can touch freed memory otherwise).
template <typename T>
boost::asio::awaitable<T> firstToEnd(boost::asio::awaitable<T> operation, boost::asio::awaitable<void> rival)
{
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    auto run = [](asio::awaitable<T> op, decltype(result)* out) -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            out->emplace(true);
        } else {
            out->emplace(co_await std::move(op));
        }
    };
    auto [order, operationError, rivalError] = co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, run(std::move(operation), &result), asio::deferred),
        asio::co_spawn(executor, std::move(rival), asio::deferred))
                                                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto firstError = order[0] == 0 ? operationError : rivalError;
    if (firstError)
        std::rethrow_exception(firstError);
    if (order[0] != 0 || !result)
        throw std::logic_error("time limit ended without an error");
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}

} // namespace aes70

#pragma once

#include "platform/runtime/Task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace aes70 {

// Runs `body` on `executor`: in place when the caller already runs there, otherwise as its
// own coroutine there, with the caller's cancellation passed on (platform::runOn).
template <typename T>
boost::asio::awaitable<T> awaitOn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body)
{
    // (Named: ARCHITECTURE.md, coroutine rule 2.)
    const auto current = co_await boost::asio::this_coro::executor;
    const bool here = current == executor;
    if (here)
        co_return co_await std::move(body);
    co_return co_await platform::runOn<T>(std::move(executor), std::move(body));
}

// Runs a plain function on `executor` and comes back to the caller's executor. The coroutine
// itself moves there and back with two dispatches: nothing waits in between, so there is no
// cancellation to pass on, and a strand that is free is entered in place, without waking
// another thread. A failure of `function` is raised back on the caller's executor.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> callOn(boost::asio::any_io_executor executor, F function)
{
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    const auto home = co_await asio::this_coro::executor;
    const bool here = home == executor;
    if (here)
        co_return function();
    co_await asio::dispatch(asio::bind_executor(executor, asio::use_awaitable));
    std::exception_ptr failure;
    if constexpr (std::is_void_v<R>) {
        try {
            function();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
        if (failure)
            std::rethrow_exception(failure);
    } else {
        std::optional<R> result;
        try {
            result.emplace(function());
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
        if (failure)
            std::rethrow_exception(failure);
        co_return std::move(*result);
    }
}

} // namespace aes70

#pragma once

#include "aes70/Deadlines.h"
#include "platform/runtime/Task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace aes70 {

// Runs `operation` against a time limit; the first to end decides. The operation's result
// or error leaves; when the limit passes first the operation is cancelled and awaited, then
// `timeoutError()` is thrown; when the caller is cancelled first, the operation is cancelled
// and awaited, then operation_aborted is thrown. An operation that ends in time only takes
// its limit off `deadlines`: no exception, no timer cancellation.
// The operation runs on the caller's executor, which must be a strand; both cancellations
// reach it through one platform::ForwardedCancellation, emitted there.
template <typename T, typename TimeoutError>
boost::asio::awaitable<T> firstToEnd(boost::asio::awaitable<T> operation, Deadlines& deadlines,
    Deadlines::Clock::duration limit, TimeoutError timeoutError)
{
    namespace asio = boost::asio;
    struct Race { // touched on the executor only
        bool ended = false;
        bool timedOut = false;
        bool cancelled = false;
        bool settled() const noexcept { return ended || timedOut || cancelled; }
    };
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    auto signal = std::make_shared<platform::ForwardedCancellation>(executor);
    auto state = co_await asio::this_coro::cancellation_state;
    const auto link = signal->forwardFrom(state.slot(), [race] {
        if (race->settled())
            return false;
        race->cancelled = true;
        return true;
    });
    const auto id = deadlines.add(Deadlines::Clock::now() + limit, [race, signal] {
        signal->post(asio::cancellation_type::terminal, [race] {
            if (race->settled())
                return false;
            race->timedOut = true;
            return true;
        });
    });
    auto token = asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable));
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    if constexpr (std::is_void_v<T>) {
        auto [failure] = co_await asio::co_spawn(executor, std::move(operation), std::move(token));
        error = failure;
    } else {
        auto [failure, result] = co_await asio::co_spawn(executor, std::move(operation), std::move(token));
        error = failure;
        value.emplace(std::move(result));
    }
    race->ended = true;
    deadlines.remove(id);
    if (race->timedOut)
        throw timeoutError();
    if (race->cancelled)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

} // namespace aes70

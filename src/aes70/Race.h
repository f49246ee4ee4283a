#pragma once

#include "aes70/Deadlines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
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
// The operation runs on the caller's executor, which must be a strand; cancellations are
// emitted there, from a signal that lives as long as either side needs it (Asio 1.26 can
// touch freed memory when a cancellation is queued to a frame that is gone).
template <typename T, typename TimeoutError>
boost::asio::awaitable<T> firstToEnd(boost::asio::awaitable<T> operation, Deadlines& deadlines,
    Deadlines::Clock::duration limit, TimeoutError timeoutError)
{
    namespace asio = boost::asio;
    struct Race {
        asio::cancellation_signal signal; // reaches the operation; emitted on the executor only
        bool ended = false;
        bool timedOut = false;
        bool cancelled = false;
    };
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>();
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([race, executor](asio::cancellation_type type) {
            asio::post(executor, [race, type] {
                if (race->ended || race->timedOut || race->cancelled)
                    return;
                race->cancelled = true;
                race->signal.emit(type);
            });
        });
    }
    const auto id = deadlines.add(Deadlines::Clock::now() + limit, [race, executor] {
        asio::post(executor, [race] {
            if (race->ended || race->timedOut || race->cancelled)
                return;
            race->timedOut = true;
            race->signal.emit(asio::cancellation_type::terminal);
        });
    });
    auto token = asio::bind_cancellation_slot(race->signal.slot(), asio::as_tuple(asio::use_awaitable));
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
    if (slot.is_connected())
        slot.clear();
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

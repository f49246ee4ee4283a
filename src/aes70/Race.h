#pragma once

#include "aes70/Deadlines.h"

#include <boost/asio/async_result.hpp>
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
namespace detail {
// A suspended coroutine's completion handler, type-erased.
struct Resumable {
    virtual ~Resumable() = default;
    virtual void resume() = 0;
};
template <typename Handler> struct ResumeWith final : Resumable {
    explicit ResumeWith(Handler h)
        : handler(std::move(h))
    {
    }
    void resume() override { std::move(handler)(); }
    Handler handler;
};
} // namespace detail

template <typename T, typename TimeoutError>
boost::asio::awaitable<T> firstToEnd(boost::asio::awaitable<T> operation, Deadlines& deadlines,
    Deadlines::Clock::duration limit, TimeoutError timeoutError)
{
    namespace asio = boost::asio;
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct Race {
        explicit Race(asio::any_io_executor e)
            : executor(std::move(e))
        {
        }
        // Everything here is touched on the executor only.
        asio::any_io_executor executor;
        asio::cancellation_signal signal; // reaches the operation
        bool ended = false;
        bool timedOut = false;
        bool cancelled = false;
        std::exception_ptr error;
        std::optional<Value> value;
        std::unique_ptr<detail::Resumable> waiter;

        void finish()
        {
            ended = true;
            if (waiter) // after what runs now: a post of the strand to itself wakes no thread
                asio::post(executor, [w = std::move(waiter)] { w->resume(); });
        }
    };
    const auto deadline = Deadlines::Clock::now() + limit;
    const auto executor = co_await asio::this_coro::executor;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    auto race = std::make_shared<Race>(executor);
    auto slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([race](asio::cancellation_type type) {
            asio::post(race->executor, [race, type] {
                if (race->ended || race->timedOut || race->cancelled)
                    return;
                race->cancelled = true;
                race->signal.emit(type);
            });
        });
    }
    // The operation starts at once, on this strand, and runs until it first waits; its own
    // limits, usually the shorter ones, are then set before this one, which therefore seldom
    // has to bring the shared timer forward.
    auto done = asio::bind_cancellation_slot(race->signal.slot(), [race](std::exception_ptr error, auto... value) {
        race->error = error;
        if constexpr (sizeof...(value) == 0)
            race->value.emplace(true);
        else if (!error)
            race->value.emplace(std::move(value)...);
        race->finish();
    });
    asio::co_spawn(executor, std::move(operation), std::move(done));
    const auto id = deadlines.add(deadline, [race] {
        asio::post(race->executor, [race] {
            if (race->ended || race->timedOut || race->cancelled)
                return;
            race->timedOut = true;
            race->signal.emit(asio::cancellation_type::terminal);
        });
    });
    if (!race->ended) {
        // Waits for the operation whatever happens meanwhile: a cancellation reaches the
        // operation instead, and this ends with it.
        const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        const auto park = [race](auto handler) {
            race->waiter = std::make_unique<detail::ResumeWith<decltype(handler)>>(std::move(handler));
        };
        co_await asio::async_initiate<decltype(unstoppable), void()>(park, unstoppable);
        co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
    }
    deadlines.remove(id);
    if (slot.is_connected())
        slot.clear();
    if (race->timedOut)
        throw timeoutError();
    if (race->cancelled)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (race->error)
        std::rethrow_exception(race->error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*race->value);
}

} // namespace aes70

#pragma once

#include "aes70/Connection.h"
#include "aes70/Hop.h"
#include "aes70/Notifier.h"
#include "aes70/Ocp1Errors.h"
#include "platform/runtime/Task.h"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

namespace aes70 {

struct NotYetRead {
    bool operator==(const NotYetRead&) const = default;
};

// What a property holds: nothing read yet, a value, or the failure of the last read.
template <typename T> using ValueState = std::variant<NotYetRead, T, std::exception_ptr>;

// One property of a device object, read with its getter method. The value state can be
// looked at from any thread; reads and waits run on the library executor.
template <typename T> class Property {
public:
    using Decode = std::function<T(const Response&)>;
    using Result = std::variant<T, std::exception_ptr>; // a value or a failure

    Property(Connection& connection, std::uint32_t objectNumber, MethodId getter, Decode decode)
        : connection_(connection)
        , objectNumber_(objectNumber)
        , getter_(getter)
        , decode_(std::move(decode))
        , changed_(connection.executors().io)
    {
    }

    ValueState<T> valueState() const
    {
        std::lock_guard lock(mutex_);
        return state_;
    }

    // Asks the device for the value and records it, or records the failure: an error status,
    // an answer that does not decode, or the connection failing. A response time-out and a
    // cancellation leave the state as it was (the device said nothing about the value).
    boost::asio::awaitable<T> read() { co_return co_await awaitOn(connection_.executors().library, readHere()); }

    // The first value or failure: the current one at once if there is one, else the next
    // recorded. Nothing when the connection ends first. Throws operation_aborted when cancelled.
    boost::asio::awaitable<std::optional<Result>> firstValue()
    {
        // A value or failure already there is taken without a trip to the library executor.
        if (auto current = recorded())
            co_return current;
        co_return co_await awaitOn(connection_.executors().library, firstValueHere());
    }

    // Called by the connection on the library executor.
    void connectionStarted() { ended_ = false; }
    void connectionEnded()
    {
        ended_ = true;
        changed_.notifyAll();
    }

private:
    static bool isResponseTimeout(const std::exception_ptr& error)
    {
        try {
            std::rethrow_exception(error);
        } catch (const ResponseTimeoutError&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    void record(ValueState<T> state)
    {
        {
            std::lock_guard lock(mutex_);
            state_ = std::move(state);
        }
        changed_.notifyAll();
    }

    boost::asio::awaitable<T> readHere()
    {
        std::exception_ptr failure;
        try {
            auto response = co_await connection_.sendCommand(objectNumber_, getter_, 0, {});
            auto value = decode_(response);
            record(value);
            co_return value;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!platform::isCancellationError(failure) && !isResponseTimeout(failure))
            record(failure);
        std::rethrow_exception(failure);
    }

    std::optional<Result> recorded() const
    {
        auto state = valueState();
        if (auto value = std::get_if<T>(&state))
            return Result(std::in_place_index<0>, std::move(*value));
        if (auto failure = std::get_if<std::exception_ptr>(&state))
            return Result(std::in_place_index<1>, *failure);
        return std::nullopt;
    }

    boost::asio::awaitable<std::optional<Result>> firstValueHere()
    {
        for (;;) {
            if (auto current = recorded())
                co_return current;
            if (ended_)
                co_return std::nullopt;
            co_await changed_.wait();
        }
    }

    Connection& connection_;
    std::uint32_t objectNumber_;
    MethodId getter_;
    Decode decode_;

    mutable std::mutex mutex_; // guards state_: written on the library executor, read anywhere
    ValueState<T> state_;
    // On the library executor only.
    bool ended_ = false;
    Notifier changed_;
};

} // namespace aes70

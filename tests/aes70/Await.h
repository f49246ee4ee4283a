/*
 * Test helpers that run an Asio coroutine to completion from a blocking test thread. await spawns
 * the task on a new strand of the given executor with use_future, waits on the future, and packs
 * the value or the exception into an Outcome together with the time taken. The void overload wraps
 * the task in a coroutine returning Done, so both go through one path. Outcome rethrows its stored
 * exception to read its text or to test its type.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace aes70test {

// The end of one awaited operation: its value, or the error it threw.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    std::chrono::steady_clock::duration took {};

    // Returns "" after a success and "?" for an exception not derived from std::exception.
    std::string errorText() const
    {
        if (!error)
            return "";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "?";
        }
    }
    // True only when the stored exception is an E or derives from it; a success gives false.
    template <typename E> bool failedWith() const
    {
        if (!error)
            return false;
        try {
            std::rethrow_exception(error);
        } catch (const E&) {
            return true;
        } catch (...) {
            return false;
        }
    }
};

struct Done { };

// Runs `task` on a strand of `pool` and blocks the test thread until it has ended.
template <typename T> Outcome<T> await(const boost::asio::any_io_executor& pool, boost::asio::awaitable<T> task)
{
    namespace asio = boost::asio;
    const auto start = std::chrono::steady_clock::now();
    // The pool must be run by other threads, because future.get() blocks this one until the
    // coroutine ends.
    auto future = asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_future);
    Outcome<T> outcome;
    try {
        outcome.value = future.get();
    } catch (...) {
        outcome.error = std::current_exception();
    }
    // Measured from before the spawn, so took bounds how long the test thread was held.
    outcome.took = std::chrono::steady_clock::now() - start;
    return outcome;
}

inline Outcome<Done> await(const boost::asio::any_io_executor& pool, boost::asio::awaitable<void> task)
{
    // The coroutine takes the task by value and so owns it for as long as it runs.
    return await<Done>(pool, [](boost::asio::awaitable<void> t) -> boost::asio::awaitable<Done> {
        co_await std::move(t);
        co_return Done {};
    }(std::move(task)));
}

} // namespace aes70test

/*
 * Runs coroutines on an executor and gives each a handle that can cancel it and tell whether it
 * has ended. The handle and the completion handler share one TaskState; cancel posts a terminal
 * cancellation to the executor, where the signal bound to co_spawn's completion is emitted.
 */
#include "platform/Task.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>

namespace platform {

namespace asio = boost::asio;

namespace detail {
struct TaskState {
    explicit TaskState(asio::any_io_executor ex)
        : executor(std::move(ex))
    {
    }
    asio::any_io_executor executor;
    asio::cancellation_signal signal; // touched only on `executor`
    std::atomic<bool> cancelled { false };
    std::atomic<bool> finished { false };
};
} // namespace detail

void TaskHandle::cancel() const
{
    // exchange lets only the first cancel post anything; later calls and empty handles return at
    // once.
    if (!state_ || state_->cancelled.exchange(true))
        return;
    // The signal is not thread-safe: emit it where the task runs.
    asio::post(state_->executor, [state = state_] {
        // A task that has already finished is not signalled.
        if (!state->finished.load())
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::isCancelled() const noexcept
{
    return state_ && state_->cancelled.load();
}

bool TaskHandle::isFinished() const noexcept
{
    return state_ && state_->finished.load();
}

bool isCancellationError(const std::exception_ptr& error) noexcept
{
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

TaskHandle spawnTask(asio::any_io_executor executor, asio::awaitable<void> task, TaskCompletion onDone)
{
    // The task is taken by reference; this holds because the other overload calls makeTask before
    // it returns.
    return spawnTask(
        executor, [&task](TaskHandle) { return std::move(task); }, std::move(onDone));
}

TaskHandle spawnTask(
    asio::any_io_executor executor, std::function<asio::awaitable<void>(TaskHandle)> makeTask, TaskCompletion onDone)
{
    TaskHandle handle;
    handle.state_ = std::make_shared<detail::TaskState>(executor);
    auto state = handle.state_;
    // The task is made with its own handle before it is spawned, so it can check its own
    // cancellation.
    auto task = makeTask(handle);
    asio::co_spawn(executor, std::move(task),
        asio::bind_cancellation_slot(
            state->signal.slot(), [state, onDone = std::move(onDone)](std::exception_ptr error) {
                // Set before onDone runs, so isFinished is already true inside it.
                state->finished.store(true);
                if (onDone) {
                    onDone(error);
                } else if (error && !isCancellationError(error)) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "task failed: %s\n", e.what());
                    } catch (...) {
                        std::fprintf(stderr, "task failed\n");
                    }
                }
            }));
    return handle;
}

} // namespace platform

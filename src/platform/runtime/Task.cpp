/*
 * Starts coroutines that share a TaskState with their handles and their completion handler.
 * cancel() sets the atomic flag at once on any thread, then posts the emission of the asio
 * cancellation signal to the task's executor, where the signal is only touched; the completion
 * handler marks the task finished so a later emission is skipped. TaskBatch queues start and
 * cancel steps and posts them in one job, run in the order added. ForwardedCancellation re-posts
 * each cancellation to its own executor.
 */
#include "platform/runtime/Task.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>

namespace platform {

namespace asio = boost::asio;

namespace detail {
// Kept alive by every handle and by the completion handler, so it outlives the coroutine while
// either exists.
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

namespace {

void reportEnd(const TaskCompletion& onDone, const std::exception_ptr& error)
{
    // With onDone set, it receives every ending, cancellation included; without it only failures
    // other than cancellation are printed.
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
}

void launch(std::shared_ptr<detail::TaskState> state, asio::awaitable<void> task, TaskCompletion onDone)
{
    auto executor = state->executor;
    // Binding the task to state->signal lets emitCancel reach the operation the coroutine awaits;
    // the handler's copy of state keeps the signal alive until the coroutine ends.
    asio::co_spawn(executor, std::move(task),
        asio::bind_cancellation_slot(
            state->signal.slot(), [state, onDone = std::move(onDone)](std::exception_ptr error) {
                state->finished.store(true);
                reportEnd(onDone, error);
            }));
}

void emitCancel(const std::shared_ptr<detail::TaskState>& state)
{
    // The signal is not thread-safe: emit it where the task runs.
    asio::post(state->executor, [state] {
        // A cancel that arrives after the completion handler ran finds no operation to stop, so
        // nothing is emitted.
        if (!state->finished.load())
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

} // namespace

void TaskHandle::cancel() const
{
    // The exchange lets only the first cancel post an emission; a default handle has no state and
    // does nothing.
    if (!state_ || state_->cancelled.exchange(true))
        return;
    emitCancel(state_);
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
    // The reference to task is used only inside the call, since makeTask runs before spawnTask
    // returns.
    return spawnTask(
        executor, [&task](TaskHandle) { return std::move(task); }, std::move(onDone));
}

TaskHandle spawnTask(
    asio::any_io_executor executor, std::function<asio::awaitable<void>(TaskHandle)> makeTask, TaskCompletion onDone)
{
    TaskHandle handle;
    handle.state_ = std::make_shared<detail::TaskState>(executor);
    // The coroutine receives its handle before it is launched, so it can ask the handle about
    // cancellation.
    auto task = makeTask(handle);
    launch(handle.state_, std::move(task), std::move(onDone));
    return handle;
}

void ForwardedCancellation::post(asio::cancellation_type type, Admission admit)
{
    asio::post(executor_, [self = shared_from_this(), type, admit = std::move(admit)] {
        // An empty admission always lets the emission through.
        if (!admit || admit())
            self->signal_.emit(type);
    });
}

ForwardedCancellation::Link ForwardedCancellation::forwardFrom(asio::cancellation_slot from, Admission admit)
{
    if (from.is_connected()) {
        // The handler holds this object, so the signal stays alive for as long as the slot may
        // still fire.
        from.assign([self = shared_from_this(), admit = std::move(admit)](
                        asio::cancellation_type type) { self->post(type, admit); });
    }
    return Link { from };
}

ForwardedCancellation::Link::~Link()
{
    // Clearing the slot stops later cancellations of the awaiting coroutine from reaching post().
    if (from.is_connected())
        from.clear();
}

TaskBatch::TaskBatch(asio::any_io_executor handOver)
    : handOver_(std::move(handOver))
{
}

TaskBatch::~TaskBatch()
{
    handOver();
}

TaskHandle TaskBatch::spawn(
    asio::any_io_executor executor, std::function<asio::awaitable<void>(TaskHandle)> makeTask, TaskCompletion onDone)
{
    TaskHandle handle;
    handle.state_ = std::make_shared<detail::TaskState>(executor);
    // Shared because std::function needs a copyable callable and an awaitable can only be moved.
    auto task = std::make_shared<asio::awaitable<void>>(makeTask(handle));
    steps_.push_back([state = handle.state_, task, onDone = std::move(onDone)]() mutable {
        auto executor = state->executor;
        asio::dispatch(executor, [state, task, onDone = std::move(onDone)]() mutable {
            // On the task's executor, where a cancel is emitted too: a cancel made before
            // this point would find no coroutine to reach, so the flag decides.
            if (state->cancelled.load()) {
                state->finished.store(true);
                // Moving the unstarted coroutine into a local destroys it when this scope ends;
                // onDone then sees operation_aborted as for any cancelled task.
                auto dropped = std::move(*task);
                reportEnd(onDone, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
                return;
            }
            launch(state, std::move(*task), std::move(onDone));
        });
    });
    return handle;
}

void TaskBatch::cancel(const TaskHandle& task)
{
    if (!task.state_ || task.state_->cancelled.exchange(true))
        return;
    // The flag is already set, so a spawn step of this batch that has not yet reached its executor
    // drops its task; the queued emission covers a task already launched.
    steps_.push_back([state = task.state_] { emitCancel(state); });
}

void TaskBatch::handOver()
{
    if (steps_.empty())
        return;
    // One posted job runs every step in the order it was added.
    asio::post(handOver_, [steps = std::move(steps_)] {
        for (const auto& step : steps)
            step();
    });
    // Leaves the moved-from vector empty so the batch can queue steps again.
    steps_.clear();
}

} // namespace platform

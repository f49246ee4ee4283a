#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

namespace detail {
struct TaskState;
}

// Called once when a task ends: with nothing when it returned, with the exception when it
// threw (a cancelled task usually ends with operation_aborted).
using TaskCompletion = std::function<void(std::exception_ptr)>;

// A handle to a running coroutine: it can cancel the task from any thread and tell
// whether the task was cancelled or has ended. Copies refer to the same task.
class TaskHandle {
public:
    TaskHandle() = default;

    void cancel() const;
    bool isCancelled() const noexcept;
    bool isFinished() const noexcept;
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend class TaskBatch;
    friend TaskHandle spawnTask(boost::asio::any_io_executor, boost::asio::awaitable<void>, TaskCompletion);
    friend TaskHandle spawnTask(
        boost::asio::any_io_executor, std::function<boost::asio::awaitable<void>(TaskHandle)>, TaskCompletion);
    std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on `executor` (a strand or the main thread: cancellable coroutines must not
// run on the bare pool). Exceptions never escape into the executor's run loop: they go to
// `onDone`, or to standard error when there is none and the task was not cancelled.
TaskHandle spawnTask(
    boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, TaskCompletion onDone = {});

// Starts the task that `makeTask` builds around the task's own handle. The task asks that
// handle whether it was cancelled: the handle knows at the moment of cancel(), while the
// coroutine's cancellation state changes only once the cancel has reached the task's
// executor, after the task's current step. `makeTask` is called once, before this returns;
// it must return a coroutine that owns its arguments (not a coroutine lambda with captures,
// which would outlive the function object).
TaskHandle spawnTask(boost::asio::any_io_executor executor,
    std::function<boost::asio::awaitable<void>(TaskHandle)> makeTask, TaskCompletion onDone = {});

// Tasks started and cancelled together from one thread (the main one): their first steps
// and their cancel signals reach their executors through one job on `handOver`'s executor
// (the pool), so the starting thread wakes another thread once for the lot, not once per
// task. A task counts as started, and a cancel as made, at once: the handle is returned
// and isCancelled() tells the truth before the hand-over. A task cancelled before its
// executor got it never runs, and ends as cancelled. What was added is handed over by
// handOver() or at the latest when the batch goes.
class TaskBatch {
public:
    explicit TaskBatch(boost::asio::any_io_executor handOver);
    TaskBatch(const TaskBatch&) = delete;
    TaskBatch& operator=(const TaskBatch&) = delete;
    ~TaskBatch();

    // As spawnTask with `makeTask`.
    TaskHandle spawn(boost::asio::any_io_executor executor,
        std::function<boost::asio::awaitable<void>(TaskHandle)> makeTask, TaskCompletion onDone = {});
    // As task.cancel().
    void cancel(const TaskHandle& task);
    void handOver();

private:
    boost::asio::any_io_executor handOver_;
    std::vector<std::function<void()>> steps_;
};

// Whether an error is the one a cancelled asynchronous operation ends with
// (operation_aborted).
bool isCancellationError(const std::exception_ptr& error) noexcept;

// Inside a coroutine: whether its task has been cancelled. Sticky once set.
inline boost::asio::awaitable<bool> isCancelled()
{
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// A cancellation signal that an awaited operation is bound to, emitted only on that
// operation's executor and kept alive by whoever may still emit it. Asio 1.26 can touch freed
// memory when a cancellation is emitted to a frame that has gone, or emitted on another
// thread than the operation's: this is the one way cancellations cross executors here.
class ForwardedCancellation : public std::enable_shared_from_this<ForwardedCancellation> {
public:
    // Runs on the operation's executor before an emission; false drops the emission.
    using Admission = std::function<bool()>;

    // Always made shared: what may still emit holds it.
    explicit ForwardedCancellation(boost::asio::any_io_executor executor)
        : executor_(std::move(executor))
    {
    }

    // The slot to bind the operation to (asio::bind_cancellation_slot).
    boost::asio::cancellation_slot slot() { return signal_.slot(); }
    // Any thread: emits `type` on the executor, once `admit` (if given) agreed there.
    void post(boost::asio::cancellation_type type, Admission admit = {});
    // On the executor only: emits now.
    void emit(boost::asio::cancellation_type type) { signal_.emit(type); }

    // Passes each cancellation of `from` (the awaiting coroutine's slot) on through post(),
    // until the link goes, on the awaiting side.
    struct Link {
        boost::asio::cancellation_slot from;
        ~Link();
    };
    [[nodiscard]] Link forwardFrom(boost::asio::cancellation_slot from, Admission admit = {});

private:
    boost::asio::any_io_executor executor_;
    boost::asio::cancellation_signal signal_; // emitted on executor_ only
};

// Runs `body` on another executor and resumes the caller on its own executor afterwards.
// A cancellation of the caller is passed on to `body` (ForwardedCancellation).
template <typename T>
boost::asio::awaitable<T> runOn(boost::asio::any_io_executor executor, boost::asio::awaitable<T> body)
{
    namespace asio = boost::asio;
    auto forwarded = std::make_shared<ForwardedCancellation>(executor);
    auto state = co_await asio::this_coro::cancellation_state;
    const auto link = forwarded->forwardFrom(state.slot());
    co_return co_await asio::co_spawn(
        executor, std::move(body), asio::bind_cancellation_slot(forwarded->slot(), asio::use_awaitable));
}

namespace detail {
// The function is shared, so the coroutine frame holds only a pointer. Callers pass a named
// function object (ARCHITECTURE.md, coroutine rule 1).
template <typename F> boost::asio::awaitable<std::invoke_result_t<F>> callFunction(std::shared_ptr<F> function)
{
    co_return (*function)();
}
} // namespace detail

// Runs a plain function on another executor (typically the main thread) and returns its
// result to the caller's executor.
template <typename F>
auto runOn(boost::asio::any_io_executor executor, F function) -> boost::asio::awaitable<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    auto shared = std::make_shared<F>(std::move(function));
    co_return co_await runOn<R>(executor, detail::callFunction(std::move(shared)));
}

} // namespace platform

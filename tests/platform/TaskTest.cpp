#include "platform/runtime/Task.h"
#include "platform/runtime/BootClock.h"
#include "support/TestRuntime.h"

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Task, CancelEndsASleepAtOnceAndIsObservable)
{
    testsupport::TestRuntime rt;
    bool sawAbort = false;
    auto handle = platform::spawnTask(rt.main(), [](asio::any_io_executor io, bool& abort) -> asio::awaitable<void> {
        try {
            co_await platform::sleepFor(io, 60s);
        } catch (const boost::system::system_error& e) {
            abort = e.code() == asio::error::operation_aborted;
        }
        EXPECT_TRUE(co_await platform::isCancelled());
    }(rt.general(), sawAbort));
    rt.runFor(20ms);
    EXPECT_FALSE(handle.isFinished());
    handle.cancel();
    EXPECT_TRUE(handle.isCancelled());
    ASSERT_TRUE(rt.runUntil([&] { return handle.isFinished(); }, 5s));
    EXPECT_TRUE(sawAbort);
}

TEST(Task, BootClockSleepWaitsRoughlyItsDuration)
{
    testsupport::TestRuntime rt;
    auto start = platform::BootClock::now();
    auto handle = platform::spawnTask(rt.main(), platform::sleepFor(rt.general(), 30ms));
    ASSERT_TRUE(rt.runUntil([&] { return handle.isFinished(); }, 5s));
    EXPECT_GE(platform::BootClock::now() - start, 30ms);
}

TEST(Task, RunOnHopsThereAndBack)
{
    testsupport::TestRuntime rt;
    auto strand = asio::make_strand(rt.general());
    const auto mainThread = std::this_thread::get_id();
    std::thread::id bodyThread, afterThread;
    int result = 0;
    // A coroutine lambda's captures live in the lambda object, so it must outlive the task.
    auto body = [&]() -> asio::awaitable<void> {
        result = co_await platform::runOn(rt.main(), [&] {
            bodyThread = std::this_thread::get_id();
            return 42;
        });
        afterThread = std::this_thread::get_id();
        EXPECT_TRUE(strand.running_in_this_thread());
    };
    auto handle = platform::spawnTask(strand, body());
    ASSERT_TRUE(rt.runUntil([&] { return handle.isFinished(); }, 5s));
    EXPECT_EQ(result, 42);
    EXPECT_EQ(bodyThread, mainThread);
    EXPECT_NE(afterThread, mainThread);
}

TEST(Task, CancellationReachesWorkRunOnAnotherExecutor)
{
    // Repeated: the cross-executor cancel is where Asio 1.26 used freed memory.
    for (int i = 0; i < 50; ++i) {
        testsupport::TestRuntime rt;
        auto strand = asio::make_strand(rt.general());
        bool innerCancelled = false;
        auto inner = [&]() -> asio::awaitable<void> {
            try {
                co_await platform::sleepFor(rt.general(), 60s);
            } catch (const boost::system::system_error&) {
                innerCancelled = true;
            }
        };
        auto outer = [&]() -> asio::awaitable<void> { co_await platform::runOn<void>(rt.main(), inner()); };
        auto handle = platform::spawnTask(strand, outer());
        rt.runFor(2ms);
        handle.cancel();
        ASSERT_TRUE(rt.runUntil([&] { return handle.isFinished(); }, 5s));
        EXPECT_TRUE(innerCancelled);
    }
}

TEST(Task, ExceptionsGoToTheCompletion)
{
    testsupport::TestRuntime rt;
    std::string message;
    auto handle = platform::spawnTask(
        rt.main(),
        []() -> asio::awaitable<void> {
            throw std::runtime_error("boom");
            co_return;
        }(),
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                message = x.what();
            }
        });
    ASSERT_TRUE(rt.runUntil([&] { return handle.isFinished(); }, 5s));
    EXPECT_EQ(message, "boom");
}

TEST(Task, RunOnCarriesAFunctionThatOwnsItsCaptures)
{
    testsupport::TestRuntime rt;
    auto strand = asio::make_strand(rt.general());
    std::string seen;
    auto body = [&]() -> asio::awaitable<void> {
        std::string text(100, 'x'); // on the heap, so a bad copy or double free shows
        // Named first (ARCHITECTURE.md, coroutine rule 1): a temporary would be freed twice.
        auto exclaim = [text] { return text + "!"; };
        seen = co_await platform::runOn(rt.main(), std::move(exclaim));
    };
    auto handle = platform::spawnTask(strand, body());
    ASSERT_TRUE(rt.runUntil([&] { return handle.isFinished(); }, 5s));
    EXPECT_EQ(seen, std::string(100, 'x') + "!");
}

TEST(Task, ATaskSeesItsCancelAtOnceThroughItsOwnHandle)
{
    // Cancelled while it runs: the posted cancel cannot reach the coroutine before its next
    // suspension, but the handle it was given already tells.
    testsupport::TestRuntime rt;
    platform::TaskHandle outside;
    bool handleSaw = false;
    auto body = [&](platform::TaskHandle self) -> asio::awaitable<void> {
        outside.cancel();
        handleSaw = self.isCancelled();
        co_await platform::sleepFor(rt.general(), 60s);
    };
    outside = platform::spawnTask(rt.main(), [&](platform::TaskHandle self) { return body(std::move(self)); });
    ASSERT_TRUE(rt.runUntil([&] { return outside.isFinished(); }, 5s));
    EXPECT_TRUE(handleSaw);
}

namespace {
asio::awaitable<void> countThenSleep(
    std::atomic<int>& started, asio::any_io_executor io, std::chrono::milliseconds pause)
{
    ++started;
    co_await platform::sleepFor(io, pause);
}
} // namespace

// Tasks of a batch start, and its cancels land, only when it is handed over; a task cancelled
// before that never runs and still ends, as cancelled.
TEST(TaskBatch, StartsAndCancelsReachTheTasksAtTheHandOver)
{
    testsupport::TestRuntime rt;
    std::atomic<int> started { 0 };
    std::exception_ptr droppedEnd;
    std::atomic<bool> droppedEnded { false }; // set on the pool after droppedEnd
    auto running = platform::spawnTask(asio::make_strand(rt.general()), countThenSleep(started, rt.general(), 60s));
    ASSERT_TRUE(rt.runUntil([&] { return started == 1; }, 5s));

    platform::TaskHandle kept, dropped;
    {
        platform::TaskBatch batch(rt.general());
        kept = batch.spawn(asio::make_strand(rt.general()),
            [&](platform::TaskHandle) { return countThenSleep(started, rt.general(), 1ms); });
        dropped = batch.spawn(
            asio::make_strand(rt.general()),
            [&](platform::TaskHandle) { return countThenSleep(started, rt.general(), 1ms); },
            [&](std::exception_ptr error) {
                droppedEnd = error;
                droppedEnded = true;
            });
        batch.cancel(dropped);
        batch.cancel(running);
        EXPECT_TRUE(dropped.isCancelled());
        EXPECT_TRUE(running.isCancelled());
        EXPECT_FALSE(kept.isCancelled());
        rt.runFor(30ms);
        EXPECT_EQ(started, 1); // nothing handed over yet
        EXPECT_FALSE(running.isFinished());
    } // the batch hands over as it goes

    ASSERT_TRUE(rt.runUntil([&] { return kept.isFinished() && dropped.isFinished() && running.isFinished(); }, 5s));
    EXPECT_EQ(started, 2); // the running task and the kept one; the dropped one never ran
    ASSERT_TRUE(rt.runUntil([&] { return droppedEnded.load(); }, 5s));
    EXPECT_TRUE(platform::isCancellationError(droppedEnd));
}

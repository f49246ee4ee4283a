/*
 * Tests platform::GlibExecutor against a private GLib main context that the test thread owns and
 * iterates by hand through GlibLoop. GlibLoop makes its context the thread default and acquires
 * it, so the test thread counts as the context's owner. iterateUntil then drives queued sources
 * without blocking. The cases check three things: post queues while dispatch from the owner runs
 * inline, a coroutine on a pool strand hops onto the main thread and back a hundred times, and
 * GlibContext::close stops queued and later work.
 */
#include "platform/runtime/GlibExecutor.h"
#include "platform/runtime/Task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace asio = boost::asio;

namespace {
// A private main context owned by the test thread, iterated by hand.
struct GlibLoop {
    GlibLoop()
        : context(g_main_context_new())
    {
        g_main_context_push_thread_default(context);
        g_main_context_acquire(context);
    }
    ~GlibLoop()
    {
        // Release and pop undo the constructor in reverse order before the last reference to the
        // context is dropped.
        g_main_context_release(context);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }
    // Each pass runs at most one non-blocking iteration and then yields, so work posted from other
    // threads has a chance to arrive. The bound keeps a hung case from spinning forever, and the
    // final check reports whether done became true.
    template <class P> bool iterateUntil(P done, int maxIterations = 20000)
    {
        for (int i = 0; i < maxIterations && !done(); ++i)
            g_main_context_iteration(context, FALSE), std::this_thread::yield();
        return done();
    }
    GMainContext* context;
};
} // namespace

TEST(GlibExecutor, PostQueuesAndDispatchRunsInlineOnTheOwner)
{
    GlibLoop loop;
    platform::GlibContext ctx(loop.context);
    asio::any_io_executor main = platform::GlibExecutor(ctx);
    std::vector<int> order;
    asio::post(main, [&] { order.push_back(1); });
    asio::dispatch(main, [&] { order.push_back(2); }); // owner thread: runs now
    EXPECT_EQ(order, (std::vector<int> { 2 }));
    ASSERT_TRUE(loop.iterateUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int> { 2, 1 }));
}

TEST(GlibExecutor, PoolCoroutineHopsToTheMainLoopAndBack)
{
    GlibLoop loop;
    platform::GlibContext ctx(loop.context);
    asio::any_io_executor main = platform::GlibExecutor(ctx);
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());
    std::atomic<int> hops { 0 };
    auto mainThread = std::this_thread::get_id();
    auto body = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto where = co_await platform::runOn(main, [] { return std::this_thread::get_id(); });
            EXPECT_EQ(where, mainThread);
            ++hops;
        }
    };
    auto task = platform::spawnTask(strand, body());
    ASSERT_TRUE(loop.iterateUntil([&] { return task.isFinished(); }, 1000000));
    EXPECT_EQ(hops.load(), 100);
    ctx.close();
    pool.join();
}

TEST(GlibExecutor, CloseDropsQueuedAndLaterWork)
{
    GlibLoop loop;
    platform::GlibContext ctx(loop.context);
    asio::any_io_executor main = platform::GlibExecutor(ctx);
    int ran = 0;
    asio::post(main, [&] { ++ran; });
    ctx.close();
    asio::post(main, [&] { ++ran; });
    for (int i = 0; i < 100; ++i)
        g_main_context_iteration(loop.context, FALSE);
    EXPECT_EQ(ran, 0);
}

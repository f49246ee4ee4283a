// Time limits over one timer: each fires once its time has passed, in time order, whatever
// the order they were set in; a limit taken off never fires; closing drops them all.
#include "aes70/Deadlines.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = aes70::Deadlines::Clock;

namespace {

class DeadlinesTest : public ::testing::Test {
protected:
    ~DeadlinesTest() override
    {
        deadlines->close();
        pool.join();
    }

    void add(std::chrono::milliseconds after, int tag)
    {
        const auto start = Clock::now();
        ids.push_back(deadlines->add(start + after, [this, tag, start, after] {
            std::lock_guard lock(mutex);
            fired.push_back(tag);
            early = early || Clock::now() < start + after;
        }));
    }
    std::vector<int> firedSoFar()
    {
        std::lock_guard lock(mutex);
        return fired;
    }
    // Polls until `count` limits have fired; generous, so a loaded machine does not matter.
    bool waitForFired(std::size_t count)
    {
        const auto giveUp = std::chrono::steady_clock::now() + 10s;
        while (firedSoFar().size() < count) {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    boost::asio::thread_pool pool { 2 };
    std::shared_ptr<aes70::Deadlines> deadlines = aes70::Deadlines::create(pool.get_executor());
    std::vector<std::uint64_t> ids;
    std::mutex mutex;
    std::vector<int> fired;
    bool early = false;
};

} // namespace

TEST_F(DeadlinesTest, LimitsFireInTimeOrderAndOnlyOnceTheirTimeHasPassed)
{
    add(300ms, 3); // armed first, for the latest
    add(100ms, 1); // earlier: the timer is brought forward
    add(200ms, 2);
    add(150ms, 0);
    deadlines->remove(ids.back()); // taken off: never fires, though due before the last
    ASSERT_TRUE(waitForFired(3));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(firedSoFar(), (std::vector<int> { 1, 2, 3 }));
    std::lock_guard lock(mutex);
    EXPECT_FALSE(early);
}

TEST_F(DeadlinesTest, ALimitSetAfterTheTimerWentIdleStillFires)
{
    add(50ms, 1);
    deadlines->remove(ids.back());
    std::this_thread::sleep_for(150ms); // the timer fired with nothing due
    add(50ms, 2);
    ASSERT_TRUE(waitForFired(1));
    EXPECT_EQ(firedSoFar(), (std::vector<int> { 2 }));
}

TEST_F(DeadlinesTest, ClosingDropsEveryLimit)
{
    add(100ms, 1);
    add(50ms, 2);
    deadlines->close();
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(firedSoFar().empty());
}

/*
 * Tests that the app's update controller mirrors its updater's can-check flag, tells observers
 * through objectWillChange before each write, and asks for one fixed HTTPS feed whichever updater
 * asks. RecordingDriver turns what the updater would show the user into strings. HeldFeed replaces
 * the network fetcher: it records the requested URL and blocks the fetch until the test releases
 * it, so the test can look at the controller while a check is in progress. The tests drive the
 * runtime with runUntil so that posted work gets to finish.
 */
#include "app/UpdateController.h"

#include "support/TestRuntime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// Each override appends a prefixed line to events, so a test can compare the whole sequence of
// user-visible outcomes as one vector.
struct RecordingDriver final : updater::UserDriver {
    void showUpToDate(const std::string& version) override { events.push_back("up to date " + version); }
    void showUpdateFound(const updater::FoundUpdate& update) override { events.push_back("found " + update.version); }
    void showUpdaterError(const std::string& message) override { events.push_back("error " + message); }
    std::vector<std::string> events;
};

// Stands in for the network so no test talks to the real update host: records the address
// asked for and holds the answer until the test releases it.
class HeldFeed {
public:
    updater::FeedFetcher fetcher()
    {
        // Runs on the thread the updater fetches from. It stores the URL first so the test can see
        // that the request has begun. It then blocks until release() or the updater's abandon
        // flag, capped at 10 s so a missing release cannot hang the run.
        return [this](const std::string& url, const updater::FeedLimits&, const std::atomic<bool>& abandon) {
            std::unique_lock lock(mutex_);
            requestedURL_ = url;
            released_.wait_for(lock, 10s, [&] { return release_ || abandon.load(); });
            // The canned feed holds one item at version 999.0, so the driver records "found
            // 999.0".
            return std::string(R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
                               R"(<item><enclosure sparkle:version="999.0"/></item></channel></rss>)");
        };
    }
    // The flag is set under the same mutex the waiter's predicate reads, so the notify cannot be
    // missed between the check and the wait.
    void release()
    {
        std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }
    std::string requestedURL()
    {
        std::lock_guard lock(mutex_);
        return requestedURL_;
    }

private:
    // Guards release_ and requestedURL_, which both the fetching thread and the test thread touch.
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::string requestedURL_;
};

TEST(UpdateController, FlagEqualsTheUpdatersRightAfterCreation)
{
    testsupport::TestRuntime runtime;
    app::UpdateController controller({runtime.main(), std::make_shared<RecordingDriver>()});
    // ASSERT stops the test here, so the dereferences below never run on null.
    ASSERT_NE(controller.updaterController(), nullptr);
    EXPECT_TRUE(controller.updaterController()->updater().canCheckForUpdates()) << "the updater starts at once";
    EXPECT_TRUE(controller.canCheckForUpdates());
}

TEST(UpdateController, FeedIsHttpsWithTheFixedPathForEveryAsker)
{
    testsupport::TestRuntime runtime;
    app::UpdateController controller({runtime.main(), nullptr});
    // Passing the controller's own updater checks the URL that the check path actually uses.
    auto url = controller.feedURLString(controller.updaterController()->updater());
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/updates/ostriloManager/appcast.xml")) << url;
    EXPECT_EQ(url, app::UpdateController::feedURL());
    EXPECT_NO_THROW(updater::checkFeedURL(url));

    // A second updater built separately gets the same URL, showing that the feed does not depend
    // on which updater asks.
    updater::Updater other({runtime.main(), "0"}, nullptr, nullptr);
    EXPECT_EQ(controller.feedURLString(other), url);
}

TEST(UpdateController, MirrorsTheFlagThroughACheckAndAnnouncesFirst)
{
    testsupport::TestRuntime runtime;
    HeldFeed feed;
    auto driver = std::make_shared<RecordingDriver>();
    app::UpdateController controller({runtime.main(), driver, {}, feed.fetcher()});
    std::vector<bool> seenAtAnnouncement;
    // Records the flag as observers see it at each announcement. The signal fires before the
    // write, so the value read is the one about to be replaced.
    controller.objectWillChange.connect([&] { seenAtAnnouncement.push_back(controller.canCheckForUpdates()); });

    // The flag drops on the call itself, before any fetch has started.
    controller.updaterController()->checkForUpdates();
    EXPECT_FALSE(controller.canCheckForUpdates());
    // Waits until the fetcher has recorded the URL, meaning the fetch is in flight. The flag must
    // still be false while the feed is held.
    ASSERT_TRUE(runtime.runUntil([&] { return !feed.requestedURL().empty(); }));
    EXPECT_EQ(feed.requestedURL(), app::UpdateController::feedURL());
    EXPECT_FALSE(controller.canCheckForUpdates());

    // Releasing lets the fetch return. The controller then reports the found update and sets the
    // flag back to true.
    feed.release();
    ASSERT_TRUE(runtime.runUntil([&] { return controller.canCheckForUpdates(); }));
    // Two announcements are expected: one before the flag goes false (seen as true) and one before
    // it returns to true (seen as false).
    EXPECT_EQ(seenAtAnnouncement, (std::vector<bool>{true, false})) << "observers hear before each write";
    EXPECT_EQ(driver->events, std::vector<std::string>{"found 999.0"});
}

} // namespace

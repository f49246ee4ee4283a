/*
 * Drives the updater end to end over real HTTP on loopback and, where the private resolver is
 * present, against a name server that never answers. UpdaterCheck builds an Updater on the test
 * runtime's main context, with a FixedFeed delegate pointing at the loopback server and a
 * RecordingDriver keeping one text per outcome, and records every value of the can-check flag.
 * Tests script the server's answer, call checkForUpdates, then spin the main context until an
 * outcome exists and the flag is true again. StalledLookup blocks the host lookup instead, to test
 * time limits, prompt release and close-on-exec descriptors.
 */
#include "updater/Updater.h"

#include "support/Descriptors.h"
#include "support/TestRuntime.h"
#include "updater/LoopbackFeedServer.h"
#include "updater/SilentNameServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

using namespace std::chrono_literals;
using testsupport::LoopbackFeedServer;

// Records what the user would have been shown, one text per check.
struct RecordingDriver final : updater::UserDriver {
    // Each outcome becomes one string with a fixed leading word, so a test can compare the whole
    // text or only its start.
    void showUpToDate(const std::string& currentVersion) override { events.push_back("up to date " + currentVersion); }
    void showUpdateFound(const updater::FoundUpdate& update) override
    {
        events.push_back("found " + update.version + " " + update.downloadPage);
    }
    void showUpdaterError(const std::string& message) override { events.push_back("error " + message); }
    std::vector<std::string> events;
};

// Returns url and counts calls; asked is mutable because the method is const.
struct FixedFeed final : updater::UpdaterDelegate {
    std::string feedURLString(const updater::Updater&) const override
    {
        ++asked;
        return url;
    }
    std::string url;
    mutable int asked = 0;
};

// One item whose version sits in the enclosure attribute, with the given link and an https
// enclosure url that the updater reports when the link is refused.
std::string appcast(const std::string& version, const std::string& link)
{
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
           R"(<item><title>Release</title><link>)"
        + link + R"(</link><enclosure url="https://example.test/x.tar.gz" sparkle:version=")" + version
        + R"("/></item></channel></rss>)";
}

std::string appcast(const std::string& version)
{
    return appcast(version, "https://example.test/release/" + version);
}

class UpdaterCheck : public ::testing::Test {
protected:
    // Starting is optional so a test can see the state before start(); the observer is connected
    // last, and the tests expect it to get the current value at once, so flags begins with that
    // value.
    void make(updater::FeedLimits limits = {}, bool start = true)
    {
        delegate.url = server.url();
        updater::UpdaterOptions options { runtime.main(), "1.0.0", limits };
        updaterObject = std::make_unique<updater::Updater>(options, &delegate, driver);
        if (start)
            updaterObject->start();
        connection = updaterObject->observeCanCheckForUpdates([this](bool value) { flags.push_back(value); });
    }
    // Waiting also for canCheckForUpdates makes the flag's return to true part of every finished
    // check, not just the driver event.
    bool waitForOutcome(std::chrono::milliseconds timeout = 10s)
    {
        return runtime.runUntil(
            [&] { return !driver->events.empty() && updaterObject->canCheckForUpdates(); }, timeout);
    }

    testsupport::TestRuntime runtime;
    LoopbackFeedServer server;
    FixedFeed delegate;
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::vector<bool> flags;
    std::unique_ptr<updater::Updater> updaterObject; // last: goes first, while the main context still runs
    sigc::connection connection;
};

struct FeedCase {
    const char* name;
    LoopbackFeedServer::Answer answer;
    std::string expected; // the outcome text, or its start for library-worded errors
};

TEST_F(UpdaterCheck, ReportsEachKindOfFeedToTheUser)
{
    const std::string big(5000, 'x');
    // limits.maxBytes is 1000 and big is 5000 bytes, so both oversized cases go over it: once
    // announced by Content-Length, once found only while reading.
    const FeedCase cases[] = {
        { "newer", { 200, appcast("2.0") }, "found 2.0 https://example.test/release/2.0" },
        { "same", { 200, appcast("1.0.0") }, "up to date 1.0.0" },
        { "older", { 200, appcast("0.9.7") }, "up to date 1.0.0" },
        { "malformed", { 200, "<rss><channel><item>" }, "error The update feed is not valid XML" },
        { "not found", { 404, "<html>missing</html>" }, "error The update server answered with HTTP status 404" },
        { "server error", { 503, appcast("2.0") }, "error The update server answered with HTTP status 503" },
        { "oversized", { 200, big }, "error The update feed is larger than 1000 bytes" },
        { "oversized, no length", { 200, big, false }, "error The update feed is larger than 1000 bytes" },
    };
    updater::FeedLimits limits;
    limits.maxBytes = 1000;
    make(limits);
    // One updater serves every case in turn, which also shows it accepts a new check after each
    // kind of outcome.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->events.clear();
        flags.clear();
        server.answer(c.answer);
        updaterObject->checkForUpdates();
        // Checked straight after the call, before the main context runs, so the flag must drop
        // synchronously.
        EXPECT_FALSE(updaterObject->canCheckForUpdates()) << "no second check while one runs";
        ASSERT_TRUE(waitForOutcome());
        ASSERT_EQ(driver->events.size(), 1u);
        EXPECT_EQ(driver->events[0].substr(0, c.expected.size()), c.expected) << driver->events[0];
        // Each check must report exactly one drop and one rise of the flag.
        EXPECT_EQ(flags, (std::vector<bool> { false, true }));
    }
    EXPECT_EQ(delegate.asked, int(std::size(cases))) << "the feed address is asked for at every check";
}

// What a hostile or broken server could put in a feed: a version that would hold the window
// in text shaping for minutes is refused with the feed; a link that is not a plain https
// address is passed over for the enclosure's.
TEST_F(UpdaterCheck, HostileFeedFieldsAreRefusedOrLeftOut)
{
    std::string marks = "a";
    for (int i = 0; i < 300000; ++i)
        marks += "\u0301";
    // The first two must fail on the 64-byte version limit; the last two must fall back to the
    // enclosure url.
    const FeedCase cases[] = {
        { "a letter and 300,000 combining marks", { 200, appcast(marks, "https://example.test/release") },
            "error The update feed has a version longer than 64 bytes" },
        { "900 KB of plain text", { 200, appcast(std::string(900 * 1024, '9'), "https://example.test/release") },
            "error The update feed has a version longer than 64 bytes" },
        { "an override in the link", { 200, appcast("2.0", "https://example.test/\u202Eexe.pdf") },
            "found 2.0 https://example.test/x.tar.gz" },
        { "a plain http link", { 200, appcast("2.0", "http://example.test/download") },
            "found 2.0 https://example.test/x.tar.gz" },
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->events.clear();
        server.answer(c.answer);
        updaterObject->checkForUpdates();
        ASSERT_TRUE(waitForOutcome());
        ASSERT_EQ(driver->events.size(), 1u);
        EXPECT_EQ(driver->events[0], c.expected);
    }
}

TEST_F(UpdaterCheck, FlagIsDeliveredAtOnceAndFollowsTheCheck)
{
    // The second checkForUpdates comes while the first runs, so it must add no request, event or
    // flag change.
    server.answer({ 200, appcast("2.0") });
    make();
    EXPECT_EQ(flags, std::vector<bool> { true });
    updaterObject->checkForUpdates();
    updaterObject->checkForUpdates(); // ignored: a check runs
    ASSERT_TRUE(waitForOutcome());
    EXPECT_EQ(flags, (std::vector<bool> { true, false, true }));
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(driver->events.size(), 1u);
}

TEST_F(UpdaterCheck, NothingHappensBeforeStart)
{
    make({}, false);
    EXPECT_EQ(flags, std::vector<bool> { false });
    updaterObject->checkForUpdates();
    // Gives a wrongly started check time to reach the server.
    runtime.runFor(100ms);
    EXPECT_TRUE(driver->events.empty());
    EXPECT_EQ(server.requests(), 0);
    updaterObject->start();
    // start() itself must deliver true to the observer already connected.
    EXPECT_EQ(flags, (std::vector<bool> { false, true }));
}

TEST_F(UpdaterCheck, SlowFeedIsCutAtTheTimeLimit)
{
    // At 200 ms a byte the body would take far longer than 5 s, so only the 300 ms total limit can
    // end it within the bound below.
    server.answer({ 200, appcast("2.0"), true, 200ms });
    updater::FeedLimits limits;
    limits.totalTimeout = 300ms;
    make(limits);
    auto started = std::chrono::steady_clock::now();
    updaterObject->checkForUpdates();
    ASSERT_TRUE(waitForOutcome());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_EQ(driver->events.size(), 1u);
    EXPECT_TRUE(driver->events[0].starts_with("error Could not download the update feed: ")) << driver->events[0];
}

TEST_F(UpdaterCheck, ReleasingTheUpdaterAbandonsARunningCheck)
{
    server.answer({ 200, appcast("2.0"), true, 200ms }); // would take over a minute
    make();
    updaterObject->checkForUpdates();
    // Waits until the server has read the request, so the check is in flight when the updater is
    // released.
    ASSERT_TRUE(runtime.runUntil([&] { return server.requests() == 1; }));
    auto started = std::chrono::steady_clock::now();
    // Destruction must return promptly and abandon the transfer instead of waiting for the
    // remaining bytes.
    updaterObject.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    runtime.runFor(50ms); // a late delivery must find the updater gone and do nothing
    EXPECT_TRUE(driver->events.empty());
}

// A child process started meanwhile (the web view's) must not inherit the feed's connection.
TEST_F(UpdaterCheck, TheFeedConnectionIsCloseOnExec)
{
    server.answer({ 200, appcast("2.0"), true, 100ms });
    make();
    updaterObject->checkForUpdates();
    ASSERT_TRUE(runtime.runUntil([&] { return server.requests() == 1; }));
    // Expects exactly one of this process's sockets to be reported for the server's port, the
    // check's connection, and requires it to be close-on-exec.
    const auto ours = testsupport::ownSocketsOfPort(server.port(), true);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours.front().closeOnExec);
    updaterObject.reset();
}

TEST_F(UpdaterCheck, RefusesFeedAddressesThatAreNotSecure)
{
    make();
    // Each must end in an error with no request reaching the loopback server: plain http, another
    // scheme, a local file, text that is no URL, and an empty string.
    for (std::string url : { "http://updates.example.test/appcast.xml", "ftp://127.0.0.1/appcast.xml",
             "file:///etc/hostname", "not a url", "" }) {
        SCOPED_TRACE(url);
        driver->events.clear();
        delegate.url = url;
        updaterObject->checkForUpdates();
        ASSERT_TRUE(waitForOutcome());
        ASSERT_EQ(driver->events.size(), 1u);
        EXPECT_TRUE(driver->events[0].starts_with("error ")) << driver->events[0];
    }
    EXPECT_EQ(server.requests(), 0);
}

// A check whose lookup of the update host gets no answer: the name server stays silent, as a
// network's can for ten seconds and more.
class StalledLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!nameServer.available())
            GTEST_SKIP() << "needs the private resolver of scripts/with-silent-resolver.sh";
    }
    // Starts a check and returns once its lookup has reached the name server.
    void startCheck(updater::FeedLimits limits = {})
    {
        // A host name, not an address, so the check must do a lookup, which goes to the silent
        // server.
        delegate.url = "https://updates.ostrilo.example/appcast.xml";
        updaterObject = std::make_unique<updater::Updater>(
            updater::UpdaterOptions { runtime.main(), "1.0.0", limits }, &delegate, driver);
        updaterObject->start();
        updaterObject->checkForUpdates();
        // Returns only once the query has been read, so the check is known to be waiting on the
        // lookup.
        ASSERT_TRUE(runtime.runUntil([&] { return nameServer.queryArrived(); }, 10s));
    }

    // Declared first, so it is destroyed last and its socket outlives the updater.
    testsupport::SilentNameServer nameServer;
    testsupport::TestRuntime runtime;
    FixedFeed delegate;
    std::shared_ptr<RecordingDriver> driver = std::make_shared<RecordingDriver>();
    std::unique_ptr<updater::Updater> updaterObject;
};

// Quitting releases the updater: the process must not wait for the name server.
TEST_F(StalledLookup, ReleasingTheUpdaterDoesNotWaitForTheLookup)
{
    startCheck();
    auto started = std::chrono::steady_clock::now();
    updaterObject.reset();
    // Release must return within 2 s even though the lookup will never get an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // A late result must find the updater gone and produce no event.
    runtime.runFor(50ms);
    EXPECT_TRUE(driver->events.empty());
}

TEST_F(StalledLookup, TheLookupEndsAtTheConnectTimeLimit)
{
    updater::FeedLimits limits;
    // With 300 ms for connecting, the unanswered lookup must end in exactly one timeout error, and
    // the updater must then accept a new check.
    limits.connectTimeout = 300ms;
    startCheck(limits);
    ASSERT_TRUE(runtime.runUntil([&] { return !driver->events.empty(); }, 10s));
    EXPECT_EQ(driver->events,
        std::vector<std::string> {
            "error Could not download the update feed: the lookup of the update host timed out" });
    EXPECT_TRUE(updaterObject->canCheckForUpdates());
}

// A window opened meanwhile starts the web view's processes, which inherit every descriptor
// that is not close-on-exec: none of the check's may be among them.
TEST_F(StalledLookup, EveryDescriptorIsCloseOnExecMeanwhile)
{
    // Descriptors already inheritable before the check are excused; only those opened since must
    // be close-on-exec.
    std::set<int> inheritedBefore;
    for (const auto& descriptor : testsupport::openDescriptors())
        if (!descriptor.closeOnExec)
            inheritedBefore.insert(descriptor.fd);
    const auto countBefore = testsupport::openDescriptors().size();
    startCheck();
    const auto during = testsupport::openDescriptors();
    // A larger count shows the check holds descriptors of its own, so the loop below has something
    // to test.
    EXPECT_GT(during.size(), countBefore) << "the check holds descriptors of its own";
    for (const auto& descriptor : during)
        EXPECT_TRUE(descriptor.closeOnExec || inheritedBefore.contains(descriptor.fd))
            << descriptor.fd << " " << descriptor.target;
    updaterObject.reset();
}

} // namespace

/*
 * Tests APIServerManager through the shared AppShellTest fixture. Starting must publish an address
 * only once the server listens, and a start or activation check during the listen wait must only
 * report. A missing registry, a listener that never comes, a cancelled start, a release and an
 * unexpected stop must each leave a known state and log. HeldPorts either keeps every port in a
 * range busy or is released so a server can bind. Most tests spawn coroutines on the main
 * executor, drive it with finish() or rt.runUntil until they end, then read the captured log.
 */
#include "app/APIServerManager.h"

#include "app/AppShellFixture.h"
#include "platform/http/HttpServer.h"

#include <boost/system/system_error.hpp>

#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::HeldPorts;

// Adds a helper that brings a manager to a running server with a published address.
class ServerManager : public testsupport::AppShellTest {
protected:
    // A manager with the registry, its server started on a free port.
    void startOnAFreePort()
    {
        // Finds two consecutive free ports and frees them at once, so the manager's range holds
        // ports it can bind.
        HeldPorts ports(2);
        ports.release();
        makeManager(ports.range());
        manager->setMdnsDiscovery(registry);
        // An ASSERT in a void helper only leaves the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test too.
        ASSERT_TRUE(finish(spawn(manager->startServer(), started)));
        ASSERT_TRUE(manager->serverURL().has_value());
    }

    // A member rather than a local, because spawn's completion callback writes it by reference
    // after the helper has returned.
    bool started = false;
};

TEST_F(ServerManager, ReadyPathPublishesTheAddressOnceListening)
{
    HeldPorts ports(2);
    ports.release();
    makeManager(ports.range());
    manager->setMdnsDiscovery(registry);
    std::vector<std::optional<std::string>> seenAtAnnouncement;
    // Records what serverURL() returns at each change announcement.
    manager->objectWillChange.connect([&] { seenAtAnnouncement.push_back(manager->serverURL()); });

    bool done = false;
    auto task = spawn(manager->startServer(), done);
    ASSERT_TRUE(finish(task));

    ASSERT_TRUE(manager->serverURL().has_value());
    const auto url = *manager->serverURL();
    const auto port = testsupport::portOf(url);
    EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port));
    EXPECT_GE(port, ports.range().lowerBound);
    EXPECT_LE(port, ports.range().upperBound);
    // The published port is the one the server object bound, and it lies within the given range.
    EXPECT_EQ(port, manager->server()->port());
    EXPECT_TRUE(manager->isServerRunning());
    // A single announcement that saw nullopt shows the manager announces before writing the
    // address and does not announce again afterwards.
    EXPECT_EQ(seenAtAnnouncement, std::vector<std::optional<std::string>> { std::nullopt })
        << "one announcement, made before the address was written";

    const std::vector<std::string> inOrder = {
        "🔵 Starting server initialization...",
        "🔵 LocalAPIServer initialized (port will be selected on start)",
        "🔵 Waiting for server to listen...",
        "🔵 Background task: calling server.start()...",
        "🔵 Finding available port...", // the port loop begins only after the first look
        "🔵 Routes configured, starting server on port " + std::to_string(port) + "...",
        "🔵 Server is listening!",
        "✅ Server ready at " + url,
    };
    // expectInOrder allows other lines in between, since the port loop and the background task log
    // too.
    expectInOrder(inOrder);

    auto answer = testsupport::fetchStatusLine(port, "/api/data");
    // The fetch blocks on its own thread, so the main executor must keep running for the server to
    // answer.
    ASSERT_TRUE(rt.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), "HTTP/1.1 200 OK");
}

TEST_F(ServerManager, StartOrActivationDuringTheWaitOnlyReport)
{
    HeldPorts ports(2);
    ports.release();
    // Listen timeout 5 s, poll interval 1 s: the first poll's sleep leaves about a second in which
    // the first start is still waiting.
    makeManager(ports.range(), 5s, 1s); // a long first sleep keeps the first start waiting
    manager->setMdnsDiscovery(registry);
    bool firstDone = false, secondDone = false, checkDone = false;
    auto first = spawn(manager->startServer(), firstDone);
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("🔵 Waiting for server to listen..."); }));

    auto second = spawn(manager->startServer(), secondDone);
    // The second start must end within that second, while the first is still waiting.
    ASSERT_TRUE(finish(second, 1s));
    EXPECT_FALSE(firstDone);
    EXPECT_EQ(log.count("⚠️ Server already running, skipping start"), 1u);
    // Both starts together created only one server object.
    EXPECT_EQ(log.count("🔵 LocalAPIServer initialized (port will be selected on start)"), 1u) << "no second server";

    auto before = log.lines().size();
    auto check = spawn(manager->checkServerStatus(), checkDone);
    ASSERT_TRUE(finish(check, 1s));
    EXPECT_FALSE(firstDone);
    // The port loop keeps reporting meanwhile; its lines are not the check's.
    auto checkLines = linesFrom(before);
    // Lines starting with 🔵 come from the still running port loop and background task, so they are
    // removed before the check's own lines are compared.
    std::erase_if(checkLines, [](const std::string& line) { return line.starts_with("🔵"); });
    ASSERT_GE(checkLines.size(), 3u);
    EXPECT_EQ(checkLines[0], "🔄 App became active - checking server status...");
    EXPECT_EQ(checkLines[1], "🔄 Restarting mDNS discovery...");
    EXPECT_EQ(checkLines.back(), "✅ Server still running, no action needed");
    // Discovery runs again even though the server has not listened yet.
    EXPECT_TRUE(registry->isDiscovering()) << "discovery restarted before the server was looked at";

    ASSERT_TRUE(finish(first));
    EXPECT_TRUE(manager->serverURL().has_value());
    EXPECT_EQ(log.count("🔵 Starting server initialization..."), 1u);
}

TEST_F(ServerManager, NoStartWithoutRegistry)
{
    // No setMdnsDiscovery call and an empty port range.
    makeManager({});
    bool done = false;
    ASSERT_TRUE(finish(spawn(manager->startServer(), done)));
    // Exactly one line: the start refuses before logging anything else or creating anything.
    EXPECT_EQ(log.lines(), std::vector<std::string> { "❌ Cannot start server without mDNS discovery" });
    EXPECT_FALSE(manager->isServerRunning());
    EXPECT_EQ(manager->server(), nullptr);
    // The task handle is empty, so no background task was spawned.
    EXPECT_FALSE(manager->serverTask());
    EXPECT_FALSE(manager->serverURL().has_value());
}

TEST_F(ServerManager, ListenerThatNeverComesThenANewStartOnActivation)
{
    // All three ports stay held, so every bind in the range fails.
    HeldPorts ports(3);
    makeManager(ports.range(), 300ms);
    manager->setMdnsDiscovery(registry);

    bool done = false;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(finish(spawn(manager->startServer(), done)));
    // The start returned only after the full 300 ms timeout, not at the first failed bind.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the wait ran its full time";

    auto failed = indexOfPrefix("❌ Server failed to start: ");
    ASSERT_NE(failed, std::string::npos);
    ASSERT_LT(failed + 1, log.lines().size());
    EXPECT_TRUE(log.lines()[failed + 1].starts_with("❌ Error type: ")) << log.lines()[failed + 1];
    // The error-type line must name a type, not be left blank.
    EXPECT_NE(log.lines()[failed + 1], "❌ Error type: ");
    EXPECT_FALSE(manager->serverURL().has_value());

    // isServerRunning clears only once the background task has given up on every port, which may
    // happen after the start returned.
    ASSERT_TRUE(rt.runUntil([&] { return !manager->isServerRunning(); }));
    auto background = indexOfPrefix("❌ Background server error: ");
    ASSERT_NE(background, std::string::npos);
    // The background error names the exhausted range as lower...upper.
    EXPECT_NE(log.lines()[background].find("No available ports in range " + std::to_string(ports.range().lowerBound)
                  + "..." + std::to_string(ports.range().upperBound)),
        std::string::npos)
        << log.lines()[background];
    EXPECT_TRUE(manager->serverTask().isFinished());

    // The next activation starts a new server object, which gets a port this time.
    ports.release();
    // Kept to show that the check replaces the failed server object instead of reusing it.
    auto failedServer = manager->server();
    auto before = log.lines().size();
    bool checked = false;
    ASSERT_TRUE(finish(spawn(manager->checkServerStatus(), checked)));
    auto lines = linesFrom(before);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "🔄 Server not running, restarting..."), lines.end());
    EXPECT_NE(manager->server(), failedServer);
    EXPECT_TRUE(manager->isServerRunning());
    ASSERT_TRUE(manager->serverURL().has_value());
}

TEST_F(ServerManager, CancelledStartNamesTheCancellation)
{
    HeldPorts ports(2);
    ports.release();
    makeManager(ports.range(), 5s, 1s);
    manager->setMdnsDiscovery(registry);
    bool done = false;
    auto task = spawn(manager->startServer(), done);
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("🔵 Waiting for server to listen..."); }));
    task.cancel();
    ASSERT_TRUE(finish(task, 2s));
    auto failed = indexOfPrefix("❌ Server failed to start: ");
    ASSERT_NE(failed, std::string::npos);
    // Cancelling the waiting coroutine surfaces as a boost system_error, logged under its bare
    // type name.
    EXPECT_EQ(log.lines()[failed + 1], "❌ Error type: system_error");
    EXPECT_TRUE(manager->isServerRunning()) << "the manager stays starting; the background task runs on";
    // Gives the background task time to bind; even so, no address is published.
    rt.runFor(100ms);
    EXPECT_FALSE(manager->serverURL().has_value()) << "nothing publishes an address after a failed wait";
}

TEST_F(ServerManager, ReleaseOnAnyThreadStopsTheServer)
{
    ASSERT_NO_FATAL_FAILURE(startOnAFreePort());
    auto port = testsupport::portOf(*manager->serverURL());

    auto task = manager->serverTask();
    // Weak, so the test's own reference does not keep the server alive past the release.
    std::weak_ptr<app::LocalAPIServer> server = manager->server();
    // The last reference may go on any thread; the stop still happens on the main thread.
    std::thread([last = std::move(manager)]() mutable { last.reset(); }).join();
    ASSERT_TRUE(finish(task));
    // The server object goes away only once its stop, run on the main executor, has come back.
    ASSERT_TRUE(rt.runUntil([&] { return server.expired(); }));
    // The stop that comes with the release (the application quitting) is expected: nothing
    // may read as a failure.
    EXPECT_FALSE(log.contains("🔵 Server.start() returned unexpectedly"));
    for (const auto& line : log.lines())
        EXPECT_FALSE(line.starts_with("❌") || line.starts_with("⚠️")) << line;
    auto answer = testsupport::fetchStatusLine(port, "/api/data");
    ASSERT_TRUE(rt.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    // The port no longer accepts connections, so the fetch returns error text.
    EXPECT_TRUE(answer.get().starts_with("error: ")) << "nothing listens any more";
}

TEST_F(ServerManager, AServerThatStopsWhileTheManagerLivesIsReported)
{
    ASSERT_NO_FATAL_FAILURE(startOnAFreePort());

    bool stopped = false;
    // Stops the underlying HTTP server directly while the manager still holds it.
    auto stop = spawn(manager->server()->server()->stop(), stopped);
    ASSERT_TRUE(finish(stop));
    // The background task ends because start() returned.
    ASSERT_TRUE(finish(manager->serverTask()));
    EXPECT_TRUE(log.contains("🔵 Server.start() returned unexpectedly"));
    EXPECT_TRUE(manager->isServerRunning()) << "the flag is cleared only by a failed start";
}

TEST(ErrorTypeName, NamesTheDynamicTypeWithoutNamespaces)
{
    const boost::system::system_error systemError(boost::asio::error::operation_aborted);
    const platform::HttpServerError serverError("wait", boost::asio::error::timed_out);
    const app::LocalAPIServerError portsError("No available ports");
    const std::runtime_error plain("x");
    const std::pair<const std::exception*, const char*> cases[] = {
        { &systemError, "system_error" },
        { &serverError, "HttpServerError" },
        { &portsError, "LocalAPIServerError" },
        { &plain, "runtime_error" },
    };
    // errorTypeName gives the dynamic type's bare name, so an error read through std::exception
    // still shows its own class.
    for (auto [error, name] : cases)
        EXPECT_EQ(app::errorTypeName(*error), name);
}

} // namespace

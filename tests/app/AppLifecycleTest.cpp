/*
 * Tests the window start-up sequence and the scene-phase handler around an APIServerManager and
 * the mDNS registry. Start-up starts the server first and discovery only after that start returns,
 * even when the start fails or is cancelled. A change to active spawns a check that restarts
 * discovery before looking at the server, while other changes only log. The manager is built in
 * SetUp without a registry, and runWindowStartUp receives the manager and registry together.
 */
#include "app/AppLifecycle.h"

#include "app/AppShellFixture.h"

namespace {

using namespace std::chrono_literals;
using app::ScenePhase;
using testsupport::HeldPorts;

class AppLifecycle : public testsupport::AppShellTest {
protected:
    void SetUp() override
    {
        // The base SetUp creates the registry first.
        AppShellTest::SetUp();
        // The ports were held when the fixture was built; releasing them lets the manager's server
        // bind one.
        ports.release();
        makeManager(ports.range());
    }

    platform::TaskHandle startWindow(bool& done) { return spawn(app::runWindowStartUp(manager, registry, log), done); }
    // Returns an empty handle when the change starts no task; the handler's own lines are logged
    // before it returns.
    platform::TaskHandle phaseChange(ScenePhase from, ScenePhase to)
    {
        return app::handleScenePhaseChange(from, to, manager, rt.main(), log);
    }

    HeldPorts ports{2};
};

TEST(StartBanner, ThreeLines)
{
    testsupport::CapturingLogger log;
    app::printStartBanner(log);
    // Both rules are 40 '=' signs.
    const std::string rule(40, '=');
    EXPECT_EQ(log.lines(), (std::vector<std::string>{rule, "🟢🟢🟢 APP IS STARTING 🟢🟢🟢", rule}));
}

TEST_F(AppLifecycle, LeavingActiveOnlyLogsTwoLines)
{
    struct Case {
        ScenePhase from, to;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {ScenePhase::active,
         ScenePhase::inactive,
         {"🔄 ScenePhase changed: active → inactive", "⏸️ App became inactive..."}},
        {ScenePhase::inactive,
         ScenePhase::background,
         {"🔄 ScenePhase changed: inactive → background", "⏸️ App going to background..."}},
        {ScenePhase::background,
         ScenePhase::inactive,
         {"🔄 ScenePhase changed: background → inactive", "⏸️ App became inactive..."}},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_FALSE(phaseChange(c.from, c.to)) << "no task started";
        // Lets any task the handler might have queued run before the log is compared.
        rt.runFor(20ms);
        EXPECT_EQ(log.lines(), c.lines);
    }
    EXPECT_EQ(manager->server(), nullptr);
    // No browser was created, so discovery was left alone.
    EXPECT_TRUE(browsers.made.empty()) << "discovery untouched";
}

TEST_F(AppLifecycle, StartUpStartsServerThenDiscoveryAndASecondWindowOnlyWarns)
{
    bool done = false;
    ASSERT_TRUE(finish(startWindow(done)));
    ASSERT_TRUE(manager->serverURL().has_value());
    EXPECT_TRUE(registry->isDiscovering());
    EXPECT_EQ(log.lines().front(), "🟢 .task modifier called - starting server...");
    auto ready = indexOf("✅ Server ready at " + *manager->serverURL());
    auto discovery = indexOf("🟢 Starting mDNS discovery...");
    ASSERT_NE(ready, std::string::npos);
    // The ready line comes first: discovery starts only after the server start has returned.
    EXPECT_LT(ready, discovery) << "discovery starts only after the server start returned";
    EXPECT_LT(discovery, indexOf("🔍 Starting mDNS service discovery..."));

    log.clear();
    bool secondDone = false;
    // A second window runs the same sequence, and both steps find their part already running and
    // only warn.
    ASSERT_TRUE(finish(startWindow(secondDone)));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "🟢 .task modifier called - starting server...",
                  "⚠️ Server already running, skipping start",
                  "🟢 Starting mDNS discovery...",
                  "⚠️ mDNS discovery already running",
              }));
}

TEST_F(AppLifecycle, ActivationWithTheServerRunningRestartsDiscoveryFirst)
{
    bool done = false;
    ASSERT_TRUE(finish(startWindow(done)));
    auto browsersBefore = browsers.made.size();
    log.clear();

    auto task = phaseChange(ScenePhase::inactive, ScenePhase::active);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"🔄 ScenePhase changed: inactive → active", "▶️ App became active!"}))
        << "the handler does not wait for the check";
    // The check runs as a separate task that the handler spawned.
    ASSERT_TRUE(task);
    ASSERT_TRUE(finish(task));
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2], "🔄 App became active - checking server status...");
    EXPECT_EQ(lines[3], "🔄 Restarting mDNS discovery...");
    EXPECT_EQ(lines.back(), "✅ Server still running, no action needed");
    // A newly made browser shows the registry was restarted.
    EXPECT_GT(browsers.made.size(), browsersBefore) << "the registry was restarted before the server check";
    EXPECT_TRUE(registry->isDiscovering());
}

TEST_F(AppLifecycle, ActivationBeforeStartUpThenStartUpStartsBoth)
{
    // Before start-up the manager has no registry, so the check has nothing to restart and its new
    // start is refused.
    auto task = phaseChange(ScenePhase::background, ScenePhase::active);
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "🔄 ScenePhase changed: background → active",
                  "▶️ App became active!",
                  "🔄 App became active - checking server status...",
                  "🔄 Restarting mDNS discovery...",
                  "🔄 Server not running, restarting...",
                  "❌ Cannot start server without mDNS discovery",
              }));
    EXPECT_FALSE(manager->isServerRunning());
    EXPECT_TRUE(browsers.made.empty());

    bool done = false;
    ASSERT_TRUE(finish(startWindow(done)));
    EXPECT_TRUE(manager->serverURL().has_value());
    EXPECT_TRUE(registry->isDiscovering());
}

TEST_F(AppLifecycle, ActivationDuringTheServerWaitStartsDiscoveryEarly)
{
    manager.reset();
    // Rebuilt with a 1 s poll so the start-up sequence stays in its listen wait long enough for
    // the check.
    makeManager(ports.range(), 5s, 1s); // the first look's sleep keeps the sequence waiting
    bool done = false;
    auto sequence = startWindow(done);
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("🔵 Waiting for server to listen..."); }));

    auto check = phaseChange(ScenePhase::inactive, ScenePhase::active);
    // The check must end while the sequence is still waiting.
    ASSERT_TRUE(finish(check, 1s));
    EXPECT_FALSE(done);
    EXPECT_TRUE(registry->isDiscovering()) << "browsing began before the server listens";
    // A server that is still starting counts as running, so the check starts no other.
    EXPECT_TRUE(log.contains("✅ Server still running, no action needed"));

    ASSERT_TRUE(finish(sequence));
    EXPECT_TRUE(manager->serverURL().has_value());
    // The sequence still tries to start discovery and finds the check already did.
    EXPECT_GT(indexOf("⚠️ mDNS discovery already running"), indexOf("🟢 Starting mDNS discovery..."));
}

TEST_F(AppLifecycle, ClosedWindowStillStartsDiscovery)
{
    manager.reset();
    makeManager(ports.range(), 5s, 1s);
    bool done = false;
    auto sequence = startWindow(done);
    ASSERT_TRUE(rt.runUntil([&] { return log.contains("🔵 Waiting for server to listen..."); }));
    // Cancelling the sequence during the wait, as when the window closes.
    sequence.cancel();
    ASSERT_TRUE(finish(sequence, 3s));
    EXPECT_NE(indexOfPrefix("❌ Server failed to start: "), std::string::npos);
    // Discovery is started even though the server start failed.
    EXPECT_TRUE(log.contains("🟢 Starting mDNS discovery..."));
    EXPECT_TRUE(registry->isDiscovering());
    EXPECT_TRUE(manager->isServerRunning()) << "the manager stays starting";
}

} // namespace

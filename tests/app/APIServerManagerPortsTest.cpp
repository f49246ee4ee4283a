// The manager over the real range 8080...8180, with ports of it taken by others (run under the
// "ports8080" lock).

#include "app/AppShellFixture.h"
#include "support/TakenPortRange.h"

namespace {

using namespace std::chrono_literals;

class ServerManagerOnTheRealRange : public testsupport::AppShellTest { };

// Whichever port comes first in the random order, the wait goes with the port loop to the one
// port that listens: the workspace's address is published, and nothing reads as a failure.
TEST_F(ServerManagerOnTheRealRange, TakenPortsAreSkippedUntilTheFreeOneListens)
{
    testsupport::RangeTakenButOnePort ports;
    const auto free = ports.freePort();
    const auto url = "http://127.0.0.1:" + std::to_string(free);
    // Long enough for one port's object to bind under a loaded sanitizer build; a wait that
    // stayed on a taken first port would end in a failure after it.
    makeManager({}, 2s);
    manager->setMdnsDiscovery(registry);

    bool done = false;
    ASSERT_TRUE(finish(spawn(manager->startServer(), done))) << "free port " << free;
    EXPECT_EQ(manager->serverURL(), std::optional<std::string>(url)) << "free port " << free;
    EXPECT_TRUE(manager->isServerRunning());
    EXPECT_EQ(indexOfPrefix("❌"), std::string::npos) << log.lines()[indexOfPrefix("❌")];

    // Each port tried before the free one was taken, and said so.
    std::vector<std::string> tried;
    for (const auto& line : log.lines())
        if (line.starts_with("🔵 Trying port "))
            tried.push_back(line);
    ASSERT_FALSE(tried.empty());
    EXPECT_EQ(tried.back(), "🔵 Trying port " + std::to_string(free) + "...");
    for (std::size_t i = 0; i + 1 < tried.size(); ++i) {
        const auto port = std::uint16_t(std::stoi(tried[i].substr(std::string("🔵 Trying port ").size())));
        EXPECT_TRUE(log.contains("⚠️ Port " + std::to_string(port) + " unavailable: bind: Address already in use"))
            << port;
    }
    const std::vector<std::string> inOrder = {
        "🔵 Routes configured, starting server on port " + std::to_string(free) + "...",
        "🔵 Server is listening!",
        "✅ Server ready at " + url,
    };
    expectInOrder(inOrder);

    // The workspace is there, at the published address.
    auto answer = testsupport::fetchStatusLine(free, "/api/data");
    ASSERT_TRUE(rt.runUntil([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), "HTTP/1.1 200 OK");

    // An activation finds it running and leaves it be.
    bool checked = false;
    ASSERT_TRUE(finish(spawn(manager->checkServerStatus(), checked)));
    EXPECT_TRUE(log.contains("✅ Server still running, no action needed"));
    EXPECT_EQ(manager->serverURL(), std::optional<std::string>(url));
}

} // namespace

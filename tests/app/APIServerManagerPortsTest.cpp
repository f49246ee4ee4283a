// The manager over the real range 8080...8180, with ports of it taken by others (run under the
// "ports8080" lock).

#include "app/AppShellFixture.h"

#include <random>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Every port of 8080...8180 that can be taken, held as another server would hold it (listening
// on [::], IPv4 mapped in), but one: the only port left for the application.
class RangeTakenButOnePort {
public:
    RangeTakenButOnePort()
    {
        for (unsigned port = 8080; port <= 8180; ++port)
            if (auto acceptor = hold(std::uint16_t(port)))
                held_.emplace(std::uint16_t(port), std::move(acceptor));
        if (held_.empty())
            throw std::runtime_error("no port of 8080...8180 is free");
        auto chosen = held_.begin();
        std::advance(chosen, std::uniform_int_distribution<std::size_t>(0, held_.size() - 1)(random_));
        free_ = chosen->first;
        held_.erase(chosen);
    }
    std::uint16_t freePort() const { return free_; }

private:
    std::unique_ptr<asio::ip::tcp::acceptor> hold(std::uint16_t port)
    {
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io_);
        boost::system::error_code error;
        acceptor->open(asio::ip::tcp::v6(), error);
        if (!error)
            acceptor->set_option(asio::ip::v6_only(false), error);
        // As the application binds: a port that only closed connections still hold is free.
        if (!error)
            acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
        if (!error)
            acceptor->bind({ asio::ip::address_v6::any(), port }, error);
        if (!error)
            acceptor->listen(asio::socket_base::max_listen_connections, error);
        return error ? nullptr : std::move(acceptor);
    }

    std::mt19937 random_ { std::random_device {}() };
    asio::io_context io_;
    std::map<std::uint16_t, std::unique_ptr<asio::ip::tcp::acceptor>> held_;
    std::uint16_t free_ = 0;
};

class ServerManagerOnTheRealRange : public testsupport::AppShellTest { };

// Whichever port comes first in the random order, the wait goes with the port loop to the one
// port that listens: the workspace's address is published, and nothing reads as a failure.
TEST_F(ServerManagerOnTheRealRange, TakenPortsAreSkippedUntilTheFreeOneListens)
{
    RangeTakenButOnePort ports;
    const auto free = ports.freePort();
    const auto url = "http://127.0.0.1:" + std::to_string(free);
    // Long enough for one port's object under a loaded sanitizer build, far shorter than the
    // loop over the whole range would need if each taken port used it up.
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
    std::size_t previous = 0;
    for (const auto& line : inOrder) {
        auto at = indexOf(line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_GE(at, previous) << line;
        previous = at;
    }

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

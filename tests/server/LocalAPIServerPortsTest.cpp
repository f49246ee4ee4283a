// The port choice over the real range 8080...8180 (run under the "ports8080" lock).

#include "server/LocalServerFixture.h"

#include <algorithm>
#include <regex>
#include <set>

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& line : lines)
        if (line.starts_with(prefix))
            found.push_back(line);
    return found;
}

class PortChoice : public testsupport::LocalServerTest { };

TEST_F(PortChoice, EveryPortBusyTriesEachOnceThenFailsWithTheLastError)
{
    // Hold the whole range the way another server would: listening on [::], IPv4 mapped.
    asio::io_context io;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> held;
    for (unsigned p = 8080; p <= 8180; ++p) {
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
        boost::system::error_code ec;
        acceptor->open(asio::ip::tcp::v6(), ec);
        acceptor->set_option(asio::ip::v6_only(false), ec);
        // As the server binds: a port that only closed connections still hold (an earlier
        // test's, in TIME_WAIT) would be free for it, and must be taken here too.
        acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        acceptor->bind({ asio::ip::address_v6::any(), std::uint16_t(p) }, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        held.push_back(std::move(acceptor)); // a port we could not take is busy anyway
    }

    launch(app::PortRange {});
    ASSERT_TRUE(rt.runUntil([&] { return startEnded; }, 30s));
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "🔵 LocalAPIServer initialized (port will be selected on start)");
    EXPECT_EQ(lines[1], "🔵 Finding available port...");

    // Four lines per port, in this order, each port exactly once.
    std::set<std::string> ports;
    ASSERT_EQ(lines.size(), 2u + 4 * 101);
    const std::regex trying("🔵 Trying port (\\d+)\\.\\.\\.");
    for (std::size_t i = 2; i < lines.size(); i += 4) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, trying)) << lines[i];
        const std::string p = match[1];
        ports.insert(p);
        EXPECT_EQ(lines[i + 1], "🔵 Setting up routes on port " + p + "...");
        EXPECT_EQ(lines[i + 2], "🔵 Routes configured, starting server on port " + p + "...");
        EXPECT_EQ(lines[i + 3], "⚠️ Port " + p + " unavailable: bind: Address already in use");
    }
    EXPECT_EQ(ports.size(), 101u);
    EXPECT_EQ(*ports.begin(), "8080");
    EXPECT_EQ(*ports.rbegin(), "8180");

    ASSERT_TRUE(startError);
    try {
        std::rethrow_exception(startError);
    } catch (const app::LocalAPIServerError& e) {
        EXPECT_EQ(e.localizedDescription(),
            "No available ports in range 8080...8180. Last error: bind: Address already in use");
        EXPECT_EQ(app::LocalAPIServerError::domain, "LocalAPIServer");
        EXPECT_EQ(app::LocalAPIServerError::code, 1);
        EXPECT_NE(std::string(e.what()).find("LocalAPIServer"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("Code=1"), std::string::npos);
    }
    // The last object stays, with the port tried last.
    ASSERT_TRUE(api->server());
    const std::string lastTried = linesStartingWith(lines, "🔵 Trying port ").back();
    EXPECT_EQ(lastTried, "🔵 Trying port " + std::to_string(api->port()) + "...");
    EXPECT_EQ(api->server()->port(), api->port());
}

TEST_F(PortChoice, AFreeFirstPortIsTheOnlyOneTried)
{
    launch(app::PortRange {});
    ASSERT_TRUE(rt.runUntil([&] { return startEnded || (api->server() && api->server()->boundPort() != 0); }, 10s));
    ASSERT_FALSE(startEnded) << "a port of the range is taken by someone else";
    http = api->server();
    port = http->boundPort();
    EXPECT_GE(port, 8080);
    EXPECT_LE(port, 8180);
    EXPECT_EQ(api->port(), port);
    EXPECT_EQ(linesStartingWith(log.lines(), "🔵 Trying port ").size(), 1u);
    EXPECT_TRUE(linesStartingWith(log.lines(), "⚠️ Port ").empty());

    // The application reaches it over IPv4 loopback.
    auto hello = fetch(testsupport::get("/api/data"));
    EXPECT_EQ(hello.status, 200u) << hello.error;
}

TEST(PortOrder, EveryCallDrawsAFreshUniformPermutation)
{
    const app::PortRange range {};
    std::vector<std::uint16_t> ascending;
    for (unsigned p = 8080; p <= 8180; ++p)
        ascending.push_back(std::uint16_t(p));

    auto first = app::LocalAPIServer::shuffledPorts(range);
    auto second = app::LocalAPIServer::shuffledPorts(range);
    EXPECT_NE(first, second);
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ascending);

    // Every port comes first now and then (a biased shuffle would starve some).
    std::set<std::uint16_t> leaders;
    for (int i = 0; i < 3000; ++i)
        leaders.insert(app::LocalAPIServer::shuffledPorts(range).front());
    EXPECT_EQ(leaders.size(), 101u);
}

} // namespace

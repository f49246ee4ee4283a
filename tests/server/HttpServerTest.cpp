/*
 * Tests an HTTP server: table cases check the pure helpers requestPath and routeMatches, and the
 * Server fixture starts a real server on an ephemeral port as a task on the runtime's main
 * executor, then adds routes through further tasks and waits for each. Tests call start() first,
 * then addRoute() in the order routes should match, then fetch or a raw exchange. Blocking client
 * calls go through whileRunning together with the runtime. TearDown stops a server whose run is
 * still going and waits until the fixture holds the last reference. floodUntilClosed measures how
 * much a non-blocking client gets out before the server closes.
 */
#include "platform/http/HttpServer.h"
#include "platform/runtime/Task.h"
#include "server/HttpTestClient.h"
#include "support/Descriptors.h"
#include "support/TestRuntime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;
using platform::HttpServer;
using testsupport::ClientRequest;
using testsupport::get;
using testsupport::request;
using testsupport::whileRunning;
namespace asio = boost::asio;

namespace {

// Builds options with the given request timeout and bounds, 16 KiB of header and 1 MiB of body by
// default; start() fills in the fixture's logger when none is set.
HttpServer::Options limits(
    std::chrono::milliseconds timeout, std::size_t headerLimit = 16 * 1024, std::size_t bodyLimit = 1024 * 1024)
{
    HttpServer::Options options;
    options.logger = nullptr; // set by the fixture
    options.requestTimeout = timeout;
    options.headerLimit = headerLimit;
    options.bodyLimit = bodyLimit;
    return options;
}

// Each case pairs a request target with the path the server routes on: escapes decoded, dot
// segments resolved without rising above "/", query and fragment dropped, and an absolute-form
// target with a scheme in any letter case reduced to its path. A malformed escape, an
// authority-form or "*" target, or an empty one gives "". For example "/a/b/.." keeps its trailing
// slash as "/a/", and "/../../x.txt" stops at the root as "/x.txt".
TEST(RequestPath, DecodesResolvesAndCutsTheQuery)
{
    struct Case {
        std::string target;
        std::string path;
    };
    const Case cases[] = {
        { "/", "/" },
        { "/index.html?x=1&y=2", "/index.html" },
        { "/manage.html?id=a%20b#frag", "/manage.html" },
        { "/a/./b/../c.txt", "/a/c.txt" },
        { "/a/b/..", "/a/" },
        { "/../../x.txt", "/x.txt" },
        { "/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd" },
        { "/a%20b.txt", "/a b.txt" },
        { "/%41PI/Hello", "/API/Hello" },
        // An encoded "/" stays inside its segment, so it is never taken for a dot segment.
        { "/..%2f..%2fsecret.txt", "/../../secret.txt" },
        { "/x%00.txt", std::string("/x\0.txt", 7) },
        { "http://127.0.0.1:8080/api/hello?x", "/api/hello" },
        { "HTTP://host", "/" },
        { "/bad%zz", "" },
        { "/trailing%", "" },
        { "/short%4", "" },
        { "example.com:443", "" },
        { "*", "" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::requestPath(c.target), c.path) << c.target;
}

TEST(RouteMatching, ComponentsIgnoreCaseAndStarMatchesTheRest)
{
    struct Case {
        const char* route;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        { "/api/hello", "/api/hello", true },
        { "/api/hello", "/API/Hello", true },
        { "/api/hello", "/api/hello/", true },
        { "/api/devices", "/api/devices/x", false },
        { "/api/devices", "/api", false },
        { "/api/devices", "/api/other", false },
        { "*", "/", true },
        { "*", "", true },
        { "*", "/static/js/app.js", true },
        { "/api/*", "/api/x/y", true },
        { "/api/*/z", "/api/x/z", true },
        { "/api/*/z", "/api/z", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::routeMatches(c.route, c.path), c.matches) << c.route << " vs " << c.path;
}

// A real server on an ephemeral port, run as a task on the test's main thread.
class Server : public ::testing::Test {
protected:
    // The completion handler records how the run ended. The wait ends once the listener has a port
    // or the run has already failed, and the second assertion tells those two apart. Port 0 asks
    // the system for a free port, which boundPort then reports.
    void start(HttpServer::Options options = limits(500ms))
    {
        if (!options.logger)
            options.logger = &logged;
        server = HttpServer::create(rt.general(), 0, options);
        runTask = platform::spawnTask(rt.main(), server->run(), [this](std::exception_ptr e) {
            runError = e;
            runEnded = true;
        });
        ASSERT_TRUE(rt.runUntil([&] { return server->boundPort() != 0 || runEnded; }, 5s));
        ASSERT_FALSE(runEnded);
        port = server->boundPort();
    }
    // Runs the server's own addRoute as a task and waits up to 5s for it; the handler marks
    // completion whether or not the task threw.
    void addRoute(std::string path, platform::HttpHandler handler)
    {
        bool added = false;
        platform::spawnTask(rt.main(), server->addRoute(std::move(path), std::move(handler)),
            [&](std::exception_ptr) { added = true; });
        ASSERT_TRUE(rt.runUntil([&] { return added; }, 5s));
    }
    // Waits both for the stop task and for the run task it ends.
    void stop()
    {
        bool stopped = false;
        platform::spawnTask(rt.main(), server->stop(), [&](std::exception_ptr) { stopped = true; });
        ASSERT_TRUE(rt.runUntil([&] { return stopped && runEnded; }, 5s));
    }
    // A test that already stopped the server, or whose run ended on its own, skips the stop here.
    void TearDown() override
    {
        if (server && !runEnded)
            stop();
        // Connections and tasks let go of the server object on their own executors; it must
        // not outlive the pool its strands belong to.
        rt.runUntil([&] { return !server || server.use_count() == 1; }, 5s);
    }
    // The request is copied into the lambda, so the blocking fetch does not refer to the caller's
    // object.
    testsupport::ClientResponse fetch(ClientRequest request)
    {
        return whileRunning(rt, [this, request] { return testsupport::fetchBlocking(port, request); });
    }

    // A handler that answers 200 with this body as text/plain whatever the request is.
    static platform::HttpHandler fixed(std::string body)
    {
        return [body](HttpRequest) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::make(200, { { "Content-Type", "text/plain" } }, body);
        };
    }
    // Answers with "METHOD path body", where path has the query already cut; "POST /echo?q=1" with
    // body "data" gives "POST /echo data".
    static platform::HttpHandler echo()
    {
        return [](HttpRequest request) -> asio::awaitable<HttpResponse> {
            co_return HttpResponse::make(200, {}, request.method + " " + request.path + " " + request.body);
        };
    }

    testsupport::TestRuntime rt { 4 };
    testsupport::CapturingLogger logged;
    std::shared_ptr<HttpServer> server;
    platform::TaskHandle runTask;
    std::exception_ptr runError;
    // Set only by the run task's completion handler; start(), stop() and TearDown all wait on it.
    bool runEnded = false;
    std::uint16_t port = 0;
};

// Each method goes to the same route; only POST carries a body, so GET comes back as "GET /echo "
// with its trailing space.
TEST_F(Server, EveryStandardMethodReachesTheRoute)
{
    start();
    addRoute("/echo", echo());
    for (std::string method : { "GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE" }) {
        auto response = fetch(request(method, "/echo?q=1", method == "POST" ? "data" : ""));
        ASSERT_TRUE(response.error.empty()) << method << ": " << response.error;
        EXPECT_EQ(response.status, 200u) << method;
        EXPECT_EQ(response.body, method + " /echo " + (method == "POST" ? "data" : "")) << method;
        EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size())) << method;
    }
    // HEAD: the length of the body that a GET would get, and no body.
    auto head = fetch(request("HEAD", "/echo"));
    EXPECT_EQ(head.status, 200u);
    // The count is that of the body a GET would get, here "HEAD /echo " of 11 bytes.
    EXPECT_EQ(head.header("content-length"), std::to_string(std::string("HEAD /echo ").size()));
    EXPECT_EQ(head.body, "");
}

TEST_F(Server, RoutesMatchInOrderIgnoringCaseAndUnmatchedPathsGet404)
{
    start();
    addRoute("/api/hello", fixed("first"));
    addRoute("/API/HELLO", fixed("shadowed"));
    addRoute("/api/*", fixed("star"));

    EXPECT_EQ(fetch(get("/api/hello")).body, "first");
    EXPECT_EQ(fetch(get("/Api/HeLLo?x=1")).body, "first");
    EXPECT_EQ(fetch(get("/api/other")).body, "star");
    auto unmatched = fetch(get("/elsewhere"));
    EXPECT_EQ(unmatched.status, 404u);
    EXPECT_EQ(unmatched.body, "");
    EXPECT_EQ(unmatched.header("content-length"), "0");
}

// Three requests on one connection show it is kept alive between answers.
TEST_F(Server, KeepsConnectionsAliveAndAnswersOnTheLoopbackOnly)
{
    start();
    addRoute("*", fixed("ok"));
    auto answers = whileRunning(rt, [this] {
        return testsupport::exchangeBlocking(port, { get("/a"), get("/b"), get("/c") });
    });
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& a : answers) {
        EXPECT_TRUE(a.error.empty()) << a.error;
        EXPECT_EQ(a.body, "ok");
    }

    // Every other address of this machine: another loopback address, the IPv6 loopback and
    // the first address on a network interface, if there is one.
    std::vector<std::string> elsewhere { "127.0.0.2", "::1" };
    if (auto external = testsupport::firstNonLoopbackAddress())
        elsewhere.push_back(*external);
    else
        ADD_FAILURE() << "no network interface with an address: the test shows less";
    // Each of these must fail as a connection, with an error and no status at all, not with an
    // HTTP refusal.
    for (const auto& address : elsewhere) {
        auto answer = fetch(get("/", address));
        EXPECT_NE(answer.error, "") << address << " answered " << answer.status;
        EXPECT_EQ(answer.status, 0u) << address;
    }
}

TEST_F(Server, OnlyOurOwnLoopbackHostsReachARoute)
{
    start();
    std::atomic<int> routed { 0 };
    addRoute("*", [&routed](HttpRequest) -> asio::awaitable<HttpResponse> {
        ++routed;
        co_return HttpResponse::make(200, {}, "ok");
    });
    const auto p = std::to_string(port);
    // A port other than ours that stays within 1..65535.
    const auto other = std::to_string(port == 65535 ? 1 : port + 1);
    struct Case {
        std::string hostHeader;
        bool accepted;
    };
    const Case cases[] = {
        { "127.0.0.1:" + p, true },
        { "localhost:" + p, true },
        { "LocalHost:" + p, true },
        { "LOCALHOST:" + p, true },
        { "[::1]:" + p, true },
        { "127.0.0.1", false },
        { "localhost", false },
        { "[::1]", false },
        { "127.0.0.1:" + other, false },
        { "127.0.0.1:0" + p, false },
        { "127.0.0.2:" + p, false },
        { "localhost.:" + p, false },
        { "[0:0:0:0:0:0:0:1]:" + p, false },
        { "attacker.example:" + p, false },
        { "localhost.attacker.example:" + p, false },
        { "127.0.0.1.nip.io:" + p, false },
        { "127.0.0.1:" + p + "@attacker.example", false },
        { "attacker\texample:" + p, false },
    };
    for (const auto& c : cases) {
        ClientRequest r = get("/x");
        r.hostHeader = c.hostHeader;
        // Both counts are taken before each case, so an accepted Host must add exactly one route
        // call and no log line, and a refused one must add no call and exactly one line.
        const auto linesBefore = logged.lines().size();
        const int routedBefore = routed;
        auto answer = fetch(r);
        ASSERT_TRUE(answer.error.empty()) << c.hostHeader << ": " << answer.error;
        if (c.accepted) {
            EXPECT_EQ(answer.status, 200u) << c.hostHeader;
            EXPECT_EQ(routed, routedBefore + 1) << c.hostHeader;
            EXPECT_EQ(logged.lines().size(), linesBefore) << c.hostHeader;
            continue;
        }
        EXPECT_EQ(answer.status, 403u) << c.hostHeader;
        EXPECT_EQ(answer.body, "") << c.hostHeader;
        EXPECT_EQ(answer.header("content-length"), "0") << c.hostHeader;
        EXPECT_EQ(routed, routedBefore) << c.hostHeader << ": no route may run";
        auto lines = logged.lines();
        ASSERT_EQ(lines.size(), linesBefore + 1) << c.hostHeader;
        EXPECT_EQ(lines.back(),
            "⚠️ Request refused: Host \"" + platform::escapedLine(c.hostHeader) + "\" is not this server");
    }

    // Without a Host, or with two, nothing is routed either; a target in absolute form names
    // the server too, and its authority is held to the same test.
    const std::string own = "\r\nHost: 127.0.0.1:" + p + "\r\n\r\n";
    // Raw bytes reach cases a ClientRequest cannot build: no Host at all, in 1.1 and in 1.0; two
    // Hosts, the first of them ours; and absolute-form targets whose authority is another host,
    // has our port as part of a longer name, or has another port. Only the last, LOCALHOST with
    // our port, is routed.
    const std::pair<std::string, std::string> raw[] = {
        { "GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n" },
        { "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n" },
        { "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: attacker.example:" + p + "\r\n\r\n",
            "HTTP/1.1 403 Forbidden\r\n" },
        { "GET http://evil.example/x HTTP/1.1" + own, "HTTP/1.1 403 Forbidden\r\n" },
        { "GET HTTP://evil.example:" + p + "?q HTTP/1.1" + own, "HTTP/1.1 403 Forbidden\r\n" },
        { "GET https://127.0.0.1:" + p + ".evil.example/x HTTP/1.1" + own, "HTTP/1.1 403 Forbidden\r\n" },
        { "GET http://127.0.0.1:" + other + "/x HTTP/1.1" + own, "HTTP/1.1 403 Forbidden\r\n" },
        { "GET http://LOCALHOST:" + p + "/x HTTP/1.1" + own, "HTTP/1.1 200 OK\r\n" },
    };
    for (const auto& [bytes, statusLine] : raw) {
        auto answer = whileRunning(rt, [&] { return testsupport::rawExchangeBlocking(port, bytes, 5s); });
        EXPECT_TRUE(answer.starts_with(statusLine)) << bytes << " -> " << answer;
    }
    // Five accepted Host cases above and the one accepted raw request.
    EXPECT_EQ(routed, 6);
    EXPECT_TRUE(logged.contains("⚠️ Request refused: Host (none) is not this server"));
    EXPECT_TRUE(logged.contains("⚠️ Request refused: Host \"evil.example\" is not this server"));

    // A Host of any length is quoted up to a bound, with a mark that it was cut.
    ClientRequest huge = get("/x");
    // With a five-digit port this Host is 15000 + 9 + 5 = 15014 bytes; the log quotes up to
    // peerTextLimit of them and names the rest in the mark, so the line stays under 512 bytes.
    huge.hostHeader = std::string(15000, 'h') + ".example:" + p;
    EXPECT_EQ(fetch(huge).status, 403u);
    const auto last = logged.lines().back();
    EXPECT_TRUE(last.starts_with("⚠️ Request refused: Host \"hhhh")) << last.substr(0, 64);
    EXPECT_TRUE(last.ends_with(
        "…[+" + std::to_string(huge.hostHeader.size() - platform::peerTextLimit) + " bytes]\" is not this server"))
        << last.substr(last.size() - 64);
    EXPECT_LT(last.size(), 512u);
}

// With a 300ms request timeout the route's 30s timer must be cut short: the client gets 500 with
// an empty body well before the timer would fire, and the handler sees its wait cancelled.
TEST_F(Server, AHandlerSlowerThanTheTimeoutIsAnswered500AndCancelled)
{
    start(limits(300ms));
    std::atomic<bool> handlerCancelled { false };
    addRoute("/slow", [&handlerCancelled](HttpRequest) -> asio::awaitable<HttpResponse> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        try {
            co_await timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // The flag is set and the error rethrown, so the cancellation still ends the handler
            // rather than letting it answer "late".
            handlerCancelled = true;
            throw;
        }
        co_return HttpResponse::make(200, {}, "late");
    });
    addRoute("/throws", [](HttpRequest) -> asio::awaitable<HttpResponse> {
        throw std::runtime_error("broken handler");
        // Unreachable, but its co_return makes the lambda a coroutine, so the exception comes out
        // when the server awaits the handler rather than when it calls it.
        co_return HttpResponse::make(200);
    });

    auto began = std::chrono::steady_clock::now();
    auto slow = fetch(get("/slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    EXPECT_EQ(slow.status, 500u);
    EXPECT_EQ(slow.body, "");
    EXPECT_TRUE(rt.runUntil([&] { return handlerCancelled.load(); }, 5s));

    auto broken = fetch(get("/throws"));
    EXPECT_EQ(broken.status, 500u);
    EXPECT_EQ(broken.body, "");
}

// Header timeout 300ms, request timeout 1.5s. The header case sends all but the last 4 bytes at
// once and then a byte every 50ms, so the header never ends and is cut between 250ms and 1200ms.
// The body case sends its whole header at once and then one 'a' every 50ms against a
// Content-Length of 100000, so only the request timeout ends it, between 1200ms and 5s.
TEST_F(Server, ASlowClientIsCutAtItsTimeoutWhileOthersAreServed)
{
    auto options = limits(1500ms);
    options.headerTimeout = 300ms;
    start(options);
    addRoute("*", fixed("ok"));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string name;
        std::string request; // sent a byte every 50 ms, then 'a's for ever
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    const Case cases[] = {
        // The header must come within the header limit.
        { "header", "GET /index.html HTTP/1.1\r\n" + host + "X-Slow: ", 250ms, 1200ms },
        // Once the header is there, the body has the rest of the request limit.
        { "body", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n", 1200ms, 5s },
    };
    for (const auto& c : cases) {
        // Reports how long the server let the client go on.
        auto trickler = std::async(std::launch::async, [this, &c] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({ asio::ip::make_address("127.0.0.1"), port });
            // The part that fits the header limit goes at once.
            const auto split = c.name == "body" ? c.request.size() : c.request.size() - 4;
            asio::write(socket, asio::buffer(c.request.data(), split));
            auto began = std::chrono::steady_clock::now();
            boost::system::error_code ec;
            // The loop ends on a failed write, a closed or reset connection, or after 8s; an index
            // past the request sends 'a'.
            for (std::size_t i = split; std::chrono::steady_clock::now() - began < 8s; ++i) {
                char byte = i < c.request.size() ? c.request[i] : 'a';
                asio::write(socket, asio::buffer(&byte, 1), ec);
                if (ec)
                    break;
                // A closed connection shows on a read without blocking.
                socket.non_blocking(true);
                char sink;
                auto n = socket.read_some(asio::buffer(&sink, 1), ec);
                socket.non_blocking(false);
                // A read of zero bytes without error is an orderly close, and any error but
                // would_block is a reset; would_block means the connection is still open.
                if ((!ec && n == 0) || (ec && ec != asio::error::would_block))
                    break;
                std::this_thread::sleep_for(50ms);
            }
            return std::chrono::steady_clock::now() - began;
        });

        // The head start lets the trickler hold its connection before the ordinary fetch, which
        // must still be answered.
        std::this_thread::sleep_for(100ms);
        auto other = fetch(get("/other"));
        EXPECT_EQ(other.body, "ok") << c.name << ": " << other.error;
        auto lasted = whileRunning(rt, [&] { return trickler.get(); });
        EXPECT_GE(lasted, c.atLeast) << c.name;
        EXPECT_LT(lasted, c.below) << c.name;
    }
}

// The 30s request timeout leaves a lost client as the only thing that can end the handler's wait
// early; the handler counts both the error from its timer and the request's own cancelled flag,
// and the two counts must agree.
TEST_F(Server, AHandlerWhoseClientHasGoneIsCancelled)
{
    start(limits(30s));
    std::atomic<int> cancelled { 0 };
    std::atomic<int> flagged { 0 };
    std::atomic<int> began { 0 };
    addRoute("/wait", [&](HttpRequest request) -> asio::awaitable<HttpResponse> {
        ++began;
        asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec)
            ++cancelled;
        if (request.isCancelled())
            ++flagged;
        co_return HttpResponse::make(200, {}, "late");
    });
    const std::string bytes = "GET /wait HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // A client that resets once its request is being answered. (One that closes cannot be
    // told from one that half-closes, and gets its answer.)
    for (bool reset : { true }) {
        const int before = cancelled;
        std::thread client([&] {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({ asio::ip::make_address("127.0.0.1"), port });
            asio::write(socket, asio::buffer(bytes));
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // Waiting for the handler to begin makes the reset land while the request is being
            // answered, not before the server has read it.
            while (began == before && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            if (reset)
                socket.set_option(asio::socket_base::linger(true, 0));
            socket.close();
        });
        client.join();
        EXPECT_TRUE(rt.runUntil([&] { return cancelled == before + 1; }, 5s)) << (reset ? "reset" : "close");
        EXPECT_EQ(flagged, cancelled) << (reset ? "reset" : "close");
    }
}

// A client that ends its sending side once its request is out (`nc -N`, a request piped
// into a tool) still gets every answer, also from a route that visits the main thread after
// the end of the stream has arrived.
TEST_F(Server, AClientThatHalfClosesAfterItsRequestsGetsTheirAnswers)
{
    // Long waits for a next request: the connection must end once the answers are out.
    auto options = limits(30s);
    // With both timeouts at 30s, an exchange that ends within 5s shows the connection was closed
    // once its answers were out, not left waiting for another request.
    options.headerTimeout = 30s;
    start(options);
    std::atomic<int> cancelled { 0 };
    addRoute("/direct", fixed("direct"));
    // The 150ms timer lets the client's end of stream arrive before the route goes on to the main
    // thread; a cancelled wait or request answers 503 and counts, and the test expects no count.
    addRoute("/main", [main = rt.main(), &cancelled](HttpRequest request) -> asio::awaitable<HttpResponse> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 150ms);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || request.isCancelled()) {
            ++cancelled;
            co_return HttpResponse::make(503);
        }
        auto body = co_await platform::runOn(main, [] { return std::string("from the main thread"); });
        co_return HttpResponse::make(200, {}, body);
    });
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> bodies;
    };
    const Case cases[] = {
        { "main thread", "GET /main HTTP/1.1\r\n" + host + "\r\n", { "from the main thread" } },
        { "direct", "GET /direct HTTP/1.1\r\n" + host + "\r\n", { "direct" } },
        { "close asked", "GET /main HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", { "from the main thread" } },
        { "HTTP/1.0", "GET /main HTTP/1.0\r\n" + host + "\r\n", { "from the main thread" } },
        { "pipelined", "GET /main HTTP/1.1\r\n" + host + "\r\nGET /direct HTTP/1.1\r\n" + host + "\r\n",
            { "from the main thread", "direct" } },
        { "with a body", "POST /main HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
            { "from the main thread" } },
    };
    // Several at once, as a script's loop of `nc -N` would send them.
    std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> answers;
    // Three copies of each case, eighteen exchanges in all, are started before any answer is read.
    for (const auto& c : cases)
        for (int i = 0; i < 3; ++i)
            answers.push_back(std::async(std::launch::async, [this, bytes = c.bytes] {
                const auto began = std::chrono::steady_clock::now();
                auto answer = testsupport::rawExchangeBlocking(port, bytes, 10s, true);
                return std::pair { answer, std::chrono::steady_clock::now() - began };
            }));
    // Futures are read in the order they were pushed, so next walks each case's three copies in
    // turn.
    std::size_t next = 0;
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i) {
            auto [answer, took] = whileRunning(rt, [&] { return answers[next].get(); });
            ++next;
            EXPECT_LT(took, 5s) << c.name << ": the connection stayed open after its answers";
            std::size_t at = 0;
            // Each expected body is looked for after the previous one, so pipelined answers must
            // come in request order.
            for (const auto& body : c.bodies) {
                at = answer.find("HTTP/1.1 200 OK\r\n", at);
                ASSERT_NE(at, std::string::npos) << c.name << ": " << answer;
                at = answer.find("\r\n\r\n" + body, at);
                ASSERT_NE(at, std::string::npos) << c.name << ": " << answer;
            }
        }
    }
    EXPECT_EQ(cancelled, 0);
}

// Transfer codings this server cannot read would leave the end of the body unknown: the
// request gets 501 and the connection closes, so that no byte after it is read as a request.
TEST_F(Server, UnknownTransferCodingsGet501AndTheConnectionCloses)
{
    // Each request ends its body with "0\r\n\r\n" and then pipelines GET /smuggled. The answer
    // must be 501 and contain no second status line, found by searching from offset 1, and the
    // /smuggled route must never run.
    start(limits(2s));
    std::atomic<int> smuggled { 0 };
    addRoute("/smuggled", [&smuggled](HttpRequest) -> asio::awaitable<HttpResponse> {
        ++smuggled;
        co_return HttpResponse::make(200, {}, "smuggled");
    });
    addRoute("*", echo());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string next = "GET /smuggled HTTP/1.1\r\n" + host + "\r\n";
    const std::string codings[] = {
        "xchunked",
        "chunkedx",
        "gzip, chunked",
        "chunked, chunked",
        "identity",
        "",
    };
    for (const auto& coding : codings) {
        const std::string bytes
            = "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: " + coding + "\r\n\r\n0\r\n\r\n" + next;
        auto answer = whileRunning(rt, [&] { return testsupport::rawExchangeBlocking(port, bytes, 5s); });
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << coding << " -> " << answer;
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << coding << " -> " << answer;
    }
    EXPECT_EQ(smuggled, 0);

    // "chunked" itself, in any letter case, is read as it should be.
    for (std::string coding : { "chunked", "Chunked" }) {
        // A 5-byte chunk "hello" and the final zero chunk, so echo answers "POST /x hello".
        const std::string bytes = "POST /x HTTP/1.1\r\n" + host + "Transfer-Encoding: " + coding
            + "\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
        auto answer = whileRunning(rt, [&] { return testsupport::rawExchangeBlocking(port, bytes, 5s); });
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << coding << " -> " << answer;
        EXPECT_TRUE(answer.ends_with("POST /x hello")) << coding << " -> " << answer;
    }
}

// No route reads a body: what the server takes by default is far below a megabyte, and a
// larger one is refused as soon as its header says so.
TEST_F(Server, ByDefaultABodyIsBoundedFarBelowAMegabyte)
{
    // Default options, not limits(), so the server's own body bound applies.
    HttpServer::Options options;
    options.logger = &logged;
    start(options);
    addRoute("*", echo());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    auto began = std::chrono::steady_clock::now();
    auto large = whileRunning(rt, [&] {
        // Only 3 of the announced 100000 bytes are sent; a 413 within 5s shows the refusal came
        // from the header alone, without waiting for a body that never arrives.
        return testsupport::rawExchangeBlocking(
            port, "POST /x HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\nabc", 10s);
    });
    EXPECT_TRUE(large.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << large;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // A small one is still taken, and the route answers as before.
    auto small = fetch(request("POST", "/x", std::string(1000, 'b')));
    EXPECT_EQ(small.status, 200u);
    EXPECT_EQ(small.body, "POST /x " + std::string(1000, 'b'));
}

// No child process may inherit the listener or a connection: each is close-on-exec from the
// call that made it.
TEST_F(Server, TheListenerAndEveryConnectionAreCloseOnExec)
{
    start(limits(10s));
    addRoute("*", fixed("ok"));
    // A connection kept open while the descriptors are looked at.
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    // One byte of the answer is read so the server has accepted and answered this connection
    // before its descriptors are listed.
    client.connect({ asio::ip::make_address("127.0.0.1"), port });
    const std::string bytes = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(client, asio::buffer(bytes));
    whileRunning(rt, [&] {
        char byte;
        return client.read_some(asio::buffer(&byte, 1));
    });
    const auto sockets = testsupport::ownSocketsOfPort(port);
    EXPECT_EQ(sockets.size(), 2u) << "the listener and the one connection";
    for (const auto& socket : sockets)
        EXPECT_TRUE(socket.closeOnExec) << "descriptor " << socket.fd;
}

TEST_F(Server, OversizedOrMalformedRequestsGetA4xxAndTheServerGoesOn)
{
    // Header bound 4096 and body bound 1024: an 8000-byte header field gets 431, a 5000-byte body
    // 413 and a request line that is not HTTP 400, and after each one a fresh request still gets
    // 200.
    start(limits(2s, 4096, 1024));
    addRoute("*", echo());

    struct Case {
        std::string name;
        std::string bytes;
        std::string statusLine;
    };
    const Case cases[] = {
        { "huge header",
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Big: " + std::string(8000, 'a')
                + "\r\n\r\n",
            "HTTP/1.1 431" },
        { "huge body",
            "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 5000\r\n\r\n"
                + std::string(5000, 'b'),
            "HTTP/1.1 413" },
        { "garbage", "NOT AN HTTP REQUEST\r\n\r\n", "HTTP/1.1 400" },
    };
    for (const auto& c : cases) {
        auto answer = whileRunning(rt, [&] { return testsupport::rawExchangeBlocking(port, c.bytes, 5s); });
        EXPECT_EQ(answer.substr(0, c.statusLine.size()), c.statusLine) << c.name << ": " << answer;
        EXPECT_EQ(fetch(get("/after")).status, 200u) << c.name;
    }
}

TEST_F(Server, RunFailsWhenThePortIsTaken)
{
    // A listener on the IPv6 wildcard with v6_only off holds an ephemeral port for IPv4 as well.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io);
    holder.open(asio::ip::tcp::v6());
    holder.set_option(asio::ip::v6_only(false));
    holder.bind({ asio::ip::address_v6::any(), 0 });
    holder.listen();

    server = HttpServer::create(rt.general(), holder.local_endpoint().port());
    runTask = platform::spawnTask(rt.main(), server->run(), [this](std::exception_ptr e) {
        runError = e;
        runEnded = true;
    });
    ASSERT_TRUE(rt.runUntil([&] { return runEnded; }, 5s));
    ASSERT_TRUE(runError);
    // An exception of any other type is not caught here and ends the test as a failure.
    try {
        std::rethrow_exception(runError);
    } catch (const platform::HttpServerError& e) {
        EXPECT_EQ(std::string(e.what()), "bind: Address already in use");
    }
}

TEST_F(Server, WaitUntilListeningTimesOutBeforeRunAndReturnsAfter)
{
    // Nothing has run yet, so a 100ms wait must end with an exception.
    server = HttpServer::create(rt.general(), 0);
    std::exception_ptr waitError;
    bool waited = false;
    platform::spawnTask(rt.main(), server->waitUntilListening(100ms), [&](std::exception_ptr e) {
        waitError = e;
        waited = true;
    });
    ASSERT_TRUE(rt.runUntil([&] { return waited; }, 5s));
    EXPECT_TRUE(waitError);

    // A wait that begins before the run ends as soon as the listener is ready.
    waited = false;
    waitError = nullptr;
    // The wait is spawned before the run, so it must be ended by the listener becoming ready, well
    // within its 5s; the run is left going for TearDown to stop.
    platform::spawnTask(rt.main(), server->waitUntilListening(5s), [&](std::exception_ptr e) {
        waitError = e;
        waited = true;
    });
    runTask = platform::spawnTask(rt.main(), server->run(), [this](std::exception_ptr e) {
        runError = e;
        runEnded = true;
    });
    ASSERT_TRUE(rt.runUntil([&] { return waited; }, 3s));
    EXPECT_FALSE(waitError);
}

TEST_F(Server, StopEndsTheRunAndDropsOpenConnections)
{
    start(limits(10s));
    addRoute("*", fixed("ok"));
    // An idle keep-alive connection, left open.
    auto idle = std::async(std::launch::async, [this] {
        return testsupport::rawExchangeBlocking(
            port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n", 8s);
    });
    // The sleep and the runtime's turn let the request be answered, leaving the connection idle
    // before stop.
    std::this_thread::sleep_for(200ms);
    rt.runFor(100ms);
    auto began = std::chrono::steady_clock::now();
    stop();
    EXPECT_FALSE(runError);
    auto received = whileRunning(rt, [&] { return idle.get(); });
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_EQ(received.substr(0, 15), "HTTP/1.1 200 OK");
    // With the listener gone a new connection must fail.
    auto after = whileRunning(rt, [this] { return testsupport::fetchBlocking(port, get("/")); });
    EXPECT_FALSE(after.error.empty());
}

} // namespace

namespace {

TEST_F(Server, AListenerThatFailsLaterEndsTheRunWithAnError)
{
    start();
    addRoute("*", fixed("ok"));
    ASSERT_EQ(fetch(get("/")).body, "ok");
    // The run must end with an error from accept once the listener breaks under it.
    ASSERT_TRUE(testsupport::breakListenerOf(port));
    ASSERT_TRUE(rt.runUntil([&] { return runEnded; }, 5s));
    ASSERT_TRUE(runError);
    try {
        std::rethrow_exception(runError);
    } catch (const platform::HttpServerError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("accept: ")) << e.what();
    }
}

} // namespace

namespace {

// What a client got from sending `prefix` and then `filler` over and over, up to `most` bytes,
// while reading all the server sends: how much went out before the server closed.
struct Flooded {
    // Bytes the socket took from send, not bytes the server read.
    std::size_t sent = 0;
    std::string received;
    // Set on an orderly close or a failed receive; a failed connect leaves it false.
    bool closed = false;
};

// Polls every 100ms for up to 10s. Reading comes first and ends the loop on a close; otherwise
// pending is refilled with 64 copies of filler once it is used up and sent as far as the socket
// takes it.
Flooded floodUntilClosed(std::uint16_t port, const std::string& prefix, const std::string& filler, std::size_t most)
{
    Flooded result;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({ asio::ip::make_address("127.0.0.1"), port }, ec);
    if (ec)
        return result;
    // A small send buffer on this side, so that what the server has not taken shows in
    // `sent` (the kernel keeps the rest of it on the server's side of the connection).
    socket.set_option(asio::socket_base::send_buffer_size(8192), ec);
    socket.non_blocking(true);
    std::string pending = prefix;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!result.closed && std::chrono::steady_clock::now() < deadline) {
        // POLLOUT is asked for only while fewer than most bytes have gone out, so after that the
        // client only reads.
        pollfd events { socket.native_handle(), short(POLLIN | (result.sent < most ? POLLOUT : 0)), 0 };
        if (::poll(&events, 1, 100) <= 0)
            continue;
        if (events.revents & (POLLIN | POLLHUP | POLLERR)) {
            char chunk[4096];
            const auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
            if (n > 0)
                result.received.append(chunk, std::size_t(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                result.closed = true;
            continue;
        }
        if (pending.empty())
            for (int i = 0; i < 64; ++i)
                pending += filler;
        // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
        // SIGPIPE; a failed send adds nothing and the next poll sees the close.
        const auto n = ::send(socket.native_handle(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            result.sent += std::size_t(n);
            pending.erase(0, std::size_t(n));
        }
    }
    return result;
}

// A chunk line (size and extensions), the trailer, and a request's chunk extensions together
// are held to a header's bound: a longer one gets 400 and the connection closes once the
// server has read a bound's worth, however much more the client would send.
TEST_F(Server, ChunkLinesAndTrailersLongerThanAHeaderGet400AndTheConnectionCloses)
{
    // The body bound of 1024 is far above what any case sends in chunk data, so each refusal comes
    // from the header bound and is 400, not 413.
    constexpr std::size_t headerLimit = 4096;
    start(limits(5s, headerLimit, 1024));
    addRoute("*", echo());
    const std::string head = "POST /api/data HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
        + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string prefix;
        std::string filler; // sent again and again, never ending the line
    };
    // "Leading zeros" is a chunk size line of zeros that never ends. In the last case each chunk
    // carries one byte of data and a 1001-byte extension, so five chunks pass 4096 bytes of
    // extensions with only 5 bytes of body.
    const Case cases[] = {
        { "chunk extensions", head + "1", ";a=b" },
        { "chunk extensions on a later chunk", head + "1\r\na\r\n1", ";a=b" },
        { "leading zeros", head, "0" },
        { "trailer", head + "1\r\na\r\n0\r\nX-Trailer: ", "t" },
        { "many trailer fields", head + "0\r\n", "X-T: v\r\n" },
        // Each line short, their extensions together longer than a header.
        { "extensions of many chunks", head, "1;" + std::string(1000, 'e') + "\r\na\r\n" },
    };
    // 8 MiB is offered; what went out must stay under 1 MiB.
    constexpr std::size_t offered = 8 * 1024 * 1024;
    for (const auto& c : cases) {
        auto flooded = whileRunning(rt, [&] { return floodUntilClosed(port, c.prefix, c.filler, offered); });
        EXPECT_TRUE(flooded.received.starts_with("HTTP/1.1 400 Bad Request\r\n"))
            << c.name << ": " << flooded.received.substr(0, 64);
        EXPECT_TRUE(flooded.closed) << c.name;
        // The bound, and what the kernel holds for the server on top of it.
        EXPECT_LT(flooded.sent, 1024u * 1024) << c.name << ": the server took what it was sent";
        EXPECT_EQ(fetch(get("/after")).status, 200u) << c.name;
    }

    // Extensions and a trailer within the bound are read as before.
    const std::string fitting = head + "5;name=value;quoted=\"a b\"\r\nhello\r\n0;last\r\nX-Trailer: "
        + std::string(headerLimit / 2, 't') + "\r\n\r\n";
    auto answer = whileRunning(rt, [&] { return testsupport::rawExchangeBlocking(port, fitting, 5s, true); });
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 64);
    EXPECT_TRUE(answer.ends_with("POST /api/data hello")) << answer.substr(0, 256);
}

} // namespace

/*
 * Drives the local API server over real HTTP: its JSON routes, the device list built from the
 * discovery registry, the page-file lookup under an assets folder, the application's own workspace
 * pages, and the loop that moves on to another port. Each fixture starts the server on the
 * runtime's main executor and then calls `fetch`, which blocks on a client thread while the test
 * thread keeps the main executor running. What each test checks is both the response and the last
 * log line the server wrote. Every test that fetches needs a server that is already listening, so
 * each launches one first: in `SetUp`, or by hand for workspace pages and the port loop.
 */
#include "platform/runtime/CharacterClasses.h"
#include "server/LocalServerFixture.h"
#include "support/Descriptors.h"

#include <nlohmann/json.hpp>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::get;
using testsupport::request;

namespace {

// Starts a listening server for every test, so the tests below can read `port` and fetch without
// launching anything themselves.
class JsonRoutes : public testsupport::LocalServerTest {
protected:
    void SetUp() override
    {
        LocalServerTest::SetUp();
        launchListening();
    }
    // `json::parse` throws on a body that is not JSON, so a malformed answer ends the test with an
    // exception rather than a quiet mismatch.
    static json parsed(const testsupport::ClientResponse& response) { return json::parse(response.body); }
};

// While the server runs, the log holds exactly the five start lines and no success line; only once
// the server is stopped does the start task end, without error, with the success line last.
TEST_F(JsonRoutes, StartLogsItsStepsAndKeepsTheServerOfThePortTried)
{
    const auto p = std::to_string(port);
    const std::vector<std::string> expected = {
        "🔵 LocalAPIServer initialized (port will be selected on start)",
        "🔵 Finding available port...",
        "🔵 Trying port " + p + "...",
        "🔵 Setting up routes on port " + p + "...",
        "🔵 Routes configured, starting server on port " + p + "...",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(api->port(), port);
    EXPECT_EQ(api->webRoot(), "assets");

    stopServer();
    EXPECT_FALSE(startError);
    EXPECT_EQ(log.lines().back(), "✅ Server successfully started on port " + p);
}

// Eight methods times three spellings of the target make 24 hello requests, each of which must
// answer the same three-key JSON.
TEST_F(JsonRoutes, HelloDataAndTimeAnswerJsonForEveryMethodAndAnyCase)
{
    auto data = fetch(get("/api/data"));
    EXPECT_EQ(data.status, 200u);
    EXPECT_EQ(data.header("content-type"), "application/json");
    EXPECT_EQ(parsed(data), json::parse(R"({"items":["Apple","Banana","Cherry","Date"],"count":4,"version":"1.0"})"));
    // No space anywhere in the body works as a compactness check only because none of the expected
    // keys or values holds a space.
    EXPECT_EQ(data.body.find(' '), std::string::npos) << "compact JSON";

    // Taken once before the loop; the 60-second tolerance covers all 24 requests and clock
    // differences, and it also checks that the timestamp is in seconds, not milliseconds.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (std::string method : { "GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "CONNECT", "TRACE" }) {
        for (std::string target : { "/api/hello", "/API/HELLO", "/Api/Hello?x=1" }) {
            // Only POST carries a body; the client sets a Content-Length for POST and PUT even
            // when the body is empty.
            auto hello = fetch(request(method, target, method == "POST" ? "ignored" : ""));
            ASSERT_EQ(hello.status, 200u) << method << " " << target << hello.error;
            EXPECT_EQ(hello.header("content-type"), "application/json");
            auto body = parsed(hello);
            EXPECT_EQ(body.size(), 3u);
            EXPECT_TRUE(body["message"].is_string());
            EXPECT_EQ(body["server"], "Boost.Beast");
            ASSERT_TRUE(body["timestamp"].is_number_float());
            EXPECT_NEAR(body["timestamp"].get<double>(), now, 60.0);
        }
    }
    // The client parser skips the body of a HEAD answer, so the empty body comes from the client;
    // what is checked here is the 200.
    auto head = fetch(request("HEAD", "/api/hello"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");

    auto time = fetch(get("/api/time"));
    EXPECT_EQ(time.status, 200u);
    auto body = parsed(time);
    EXPECT_EQ(body.size(), 2u);
    ASSERT_TRUE(body["currentTime"].is_string());
    EXPECT_FALSE(body["currentTime"].get<std::string>().empty());
    // The expected zone is ICU's default zone ID, so the test holds in whatever time zone the
    // machine runs.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneId;
    std::string zoneText;
    zone->getID(zoneId).toUTF8String(zoneText);
    EXPECT_EQ(body["timezone"], zoneText);
}

// Three browsed devices and three manual entries go in; only the browsed ones may come out.
TEST_F(JsonRoutes, DevicesListsTheBrowsedDevicesButNoManualEntry)
{
    admit(Slot::tcp, "Desk Amp");
    admit(Slot::tcp, "Stage Left", { { "model", "QYRA-2" }, { "fw", "1.4" } });
    admit(Slot::udp, "Booth");
    registry->addManualEntry("Rack", "10.0.0.5", 65000, discovery::TransportProtocol::tcp);
    registry->addManualEntry("Rack 2", "10.0.0.6", 65001, discovery::TransportProtocol::udp);
    registry->addManualEntry("Spare", "spare.local", 50000, discovery::TransportProtocol::tcp);
    ASSERT_EQ(registry->manualEntries().size(), 3u);

    // The query string plays no part in the route match.
    auto response = fetch(get("/api/devices?ignored=1"));
    ASSERT_EQ(response.status, 200u) << response.error;
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto body = json::parse(response.body);
    EXPECT_EQ(body.size(), 4u);
    // The totals count browsed devices only: two TCP and one UDP, although the registry also holds
    // two manual TCP entries and one manual UDP entry.
    EXPECT_EQ(body["totalTCP"], 2);
    EXPECT_EQ(body["totalUDP"], 1);
    ASSERT_EQ(body["tcp"].size(), 2u);
    ASSERT_EQ(body["udp"].size(), 1u);

    std::vector<std::string> ids;
    for (const auto& list : { body["tcp"], body["udp"] }) {
        for (const auto& device : list) {
            // Each device object has exactly five keys; `id`, `name`, `type`, `discoveredAt` and
            // `txtRecord` are the ones read here.
            EXPECT_EQ(device.size(), 5u) << device.dump();
            ids.push_back(device["id"]);
            EXPECT_TRUE(device["discoveredAt"].is_number_float());
            EXPECT_TRUE(device["txtRecord"].is_object());
        }
    }
    // TCP devices in the order they were admitted, then UDP; each id is the name, a dot, the
    // service type and "local.".
    EXPECT_EQ(ids,
        (std::vector<std::string> {
            "Desk Amp._oca._tcp.local.", "Stage Left._oca._tcp.local.", "Booth._oca._udp.local." }));
    EXPECT_EQ(body["tcp"][1]["name"], "Stage Left");
    EXPECT_EQ(body["tcp"][1]["type"], "_oca._tcp.");
    EXPECT_EQ(body["tcp"][1]["txtRecord"], json::parse(R"({"model":"QYRA-2","fw":"1.4"})"));
    // Manual entries have ids of the form `manual:host:port:protocol` (as in the manage page case
    // below), so no such text may appear anywhere in the body.
    EXPECT_EQ(response.body.find("manual:"), std::string::npos);
}

TEST_F(JsonRoutes, DevicesOfAnEmptyRegistryAndAfterItIsReleased)
{
    // An empty registry still answers all four keys, with empty lists and zero totals.
    auto empty = fetch(get("/api/devices"));
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(json::parse(empty.body), json::parse(R"({"tcp":[],"udp":[],"totalTCP":0,"totalUDP":0})"));

    // With the fixture's registry released, the server answers 500 with no body and no
    // Content-Type rather than an empty list.
    registry.reset();
    auto gone = fetch(get("/api/devices"));
    EXPECT_EQ(gone.status, 500u);
    EXPECT_EQ(gone.body, "");
    EXPECT_FALSE(gone.header("content-type"));
}

TEST_F(JsonRoutes, DevicesBodyIsReusedWhileTheRegistryIsUnchangedAndEqualsAFreshBuild)
{
    // Rebuilds the body from the registry's current maps through the static builder, so each
    // fetched body, whether reused or new, must equal a fresh build byte for byte.
    auto freshBuild = [&] {
        std::vector<discovery::DiscoveredService> tcp, udp;
        for (const auto& [id, service] : registry->tcpDevices())
            tcp.push_back(service);
        for (const auto& [id, service] : registry->udpDevices())
            udp.push_back(service);
        return app::LocalAPIServer::devicesResponse(tcp, udp).body;
    };
    admit(Slot::tcp, "Desk Amp");
    // Quotes and a non-ASCII letter in a TXT value make the byte comparison also cover how the
    // body escapes text.
    admit(Slot::udp, "Booth", { { "model", "QYRA-4" }, { "note", "a \"quoted\" \u00e9 text" } });
    struct Step {
        std::string name;
        std::function<void()> change;
    };
    // The steps alternate changes with no-ops, so a body reused across an unchanged registry and a
    // body rebuilt after a change are both compared against a fresh build.
    const Step steps[] = {
        { "first", [] {} },
        { "unchanged", [] {} },
        { "a device added",
            [&] {
                admit(Slot::tcp, "Stage Left", { { "model", "QYRA-2" }, { "fw", "1.4" } });
            } },
        { "unchanged again", [] {} },
        { "a manual entry only",
            [&] { registry->addManualEntry("Rack", "10.0.0.5", 65000, discovery::TransportProtocol::tcp); } },
        { "a device gone",
            [&] {
                // A browse result with one `removed` change for Booth drops the only UDP device;
                // the final checks expect totalUDP 0 and totalTCP 2.
                registry->handleBrowseResults({},
                    { { platform::BrowseChange::Kind::removed,
                        { platform::NetworkEndpoint::service("Booth", "_oca._udp.", "local."), {} }, {} } },
                    "_oca._udp.", Slot::udp);
            } },
    };
    std::string previous;
    for (const auto& step : steps) {
        step.change();
        auto response = fetch(get("/api/devices"));
        ASSERT_EQ(response.status, 200u) << step.name << response.error;
        EXPECT_EQ(response.header("content-type"), "application/json") << step.name;
        EXPECT_EQ(response.body, freshBuild()) << step.name;
        // The Content-Length must match whichever body was sent, reused or new.
        EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size())) << step.name;
        previous = response.body;
    }
    EXPECT_EQ(json::parse(previous)["totalUDP"], 0);
    EXPECT_EQ(json::parse(previous)["totalTCP"], 2);
}

TEST_F(JsonRoutes, RequestsOfClientsThatLeftNeverReachTheMainThread)
{
    // "<p>root</p>" is 11 bytes, which is the count in the serving log line counted below.
    assets.write("assets/index.html", "<p>root</p>");
    ASSERT_EQ(fetch(get("/")).status, 200u);
    // A baseline count, since the first fetch has already logged one serving line.
    const auto served = log.count("✅ Serving: assets/index.html (11 bytes)");

    // While the main thread is busy (the test thread runs nothing of it), clients ask for a
    // page and leave: each with a reset, after its request has been read.
    const std::string bytes = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::thread> clients;
    // Each client sends a full request, waits 200 ms so the server has read it, then closes with
    // linger set to zero, which makes the socket send a reset instead of a normal close.
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            socket.connect({ boost::asio::ip::make_address("127.0.0.1"), port });
            boost::asio::write(socket, boost::asio::buffer(bytes));
            std::this_thread::sleep_for(200ms);
            socket.set_option(boost::asio::socket_base::linger(true, 0));
            socket.close();
        });
    }
    for (auto& client : clients)
        client.join();
    // Time for the connections to see the resets (the pool runs meanwhile; the main thread
    // does not).
    std::this_thread::sleep_for(500ms);
    // Only now does the main thread run: anything the left clients queued for it would log a
    // serving line, so an unchanged count shows that nothing was queued.
    rt.runFor(300ms);
    EXPECT_EQ(log.count("✅ Serving: assets/index.html (11 bytes)"), served);

    // A new client is still served, and the counter going up by one shows that the log count does
    // register serving lines.
    ASSERT_EQ(fetch(get("/")).status, 200u);
    EXPECT_EQ(log.count("✅ Serving: assets/index.html (11 bytes)"), served + 1);
}

// Clients that end their sending side once their request is out (`nc -N`) are still there
// to read: the device list, which waits for the main thread, reaches each of them, however
// long after their end of stream the main thread gets to it.
TEST_F(JsonRoutes, HalfClosedClientsStillGetTheDeviceList)
{
    const std::string bytes = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    // Each connection must end with its answer, not at the wait for a next request, which
    // only the server's 5-second header time-out would end: the clients wait less for it.
    std::vector<std::future<testsupport::RawExchange>> clients;
    // Each client writes the request, half-closes its sending side and reads for up to 4 s, which
    // is below the server's 5-second header time-out, so only a close after the answer can end the
    // read with `closedByServer`.
    for (int i = 0; i < 8; ++i)
        clients.push_back(
            std::async(std::launch::async, [this, &bytes] { return testsupport::rawExchange(port, bytes, 4s, true); }));
    // The ends of stream arrive while the main thread is busy (the test thread runs nothing
    // of it): every connection of the server is half-closed by its client.
    auto halfClosed = [this] {
        // On the server's side, a connection whose client has half-closed sits in CLOSE_WAIT, so
        // counting those sockets on the server's port tells when all eight ends of stream have
        // arrived.
        const auto table = testsupport::tcpTable();
        return std::count_if(table.begin(), table.end(), [this](const auto& socket) {
            return socket.localPort == port && socket.state == testsupport::tcpCloseWait;
        });
    };
    // Polls for up to 5 s without running the main executor, so all eight half-closes happen
    // before the server's main thread can answer any of them.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (halfClosed() < 8 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(halfClosed(), 8);
    for (auto& client : clients) {
        // Only now is the main thread run, one client at a time, with up to 10 s for each answer.
        rt.runUntil([&] { return client.wait_for(0s) == std::future_status::ready; }, 10s);
        const auto exchange = client.get();
        EXPECT_TRUE(exchange.received.starts_with("HTTP/1.1 200 OK\r\n")) << exchange.received;
        // A blank line followed by "{" shows that a JSON body came after the headers.
        EXPECT_NE(exchange.received.find("\r\n\r\n{"), std::string::npos) << exchange.received;
        EXPECT_TRUE(exchange.closedByServer);
    }
}

TEST_F(JsonRoutes, PathsBelowOrBesideTheApiReachThePageFileRoute)
{
    // Neither path matches an API route, so both reach the page-file route, which rejects them
    // because no dot appears in them; the logged name has no leading slash.
    for (std::string path : { "api/devices/x", "api/other" }) {
        auto response = fetch(get("/" + path));
        EXPECT_EQ(response.status, 404u) << path;
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(log.lines().back(), "❌ Invalid filename (no extension): " + path);
    }
}

TEST_F(JsonRoutes, ReleasedServerAnswers404ForPagesAnd500ForDevices)
{
    assets.write("assets/index.html", "<p>root</p>");
    ASSERT_EQ(fetch(get("/")).status, 200u);

    // Only the API object is released; the HTTP server object it started keeps running and
    // answering.
    api.reset(); // the running server object goes on without it
    auto page = fetch(get("/index.html"));
    // Without the API object, the page route answers 404 and the device route 500, while /api/data
    // still answers 200, as the last check shows.
    EXPECT_EQ(page.status, 404u);
    EXPECT_EQ(page.body, "");
    auto devices = fetch(get("/api/devices"));
    EXPECT_EQ(devices.status, 500u);
    EXPECT_EQ(devices.body, "");
    EXPECT_EQ(fetch(get("/api/data")).status, 200u);
}

TEST(DevicesResponse, EmptyTxtRecordIsAnEmptyObjectAndBadUtf8StillAnswers)
{
    // Calls the static builder directly, with no server, to check how values are converted.
    discovery::DiscoveredService bare {
        .id = "Bare._oca._tcp.local.",
        .name = "Bare",
        .type = "_oca._tcp.",
        .endpoint = platform::NetworkEndpoint::service("Bare", "_oca._tcp.", "local."),
        .txtRecord = {},
        .discoveredAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250)),
        .source = discovery::ServiceSource::discovered(),
    };
    auto odd = bare;
    odd.id = "Odd._oca._udp.local.";
    // A lone 0xff byte is not valid UTF-8; the expected output replaces it with the bytes checked
    // below, so the response is still sent.
    odd.txtRecord = { { "model", "QYRA-\xff" } };

    auto response = app::LocalAPIServer::devicesResponse({ bare }, { odd });
    ASSERT_EQ(response.status, 200u);
    auto body = json::parse(response.body);
    EXPECT_EQ(body["tcp"][0]["txtRecord"], json::object());
    // An empty TXT record must be written as `{}`, never as `null` or `[]`.
    EXPECT_NE(response.body.find(R"("txtRecord":{})"), std::string::npos);
    EXPECT_DOUBLE_EQ(body["tcp"][0]["discoveredAt"].get<double>(), 1700000000.25);
    EXPECT_EQ(body["udp"][0]["txtRecord"]["model"], "QYRA-\xef\xbf\xbd");
}

// The page-file route over a fixture folder that holds every case of the lookup.
class PageFiles : public testsupport::LocalServerTest {
protected:
    // Lays out one folder that holds every lookup case before the server starts: a file found only
    // in the control-ui fallback, a file found in both places, an uppercase extension, a double
    // extension, a dot in a folder name, a name that is only an extension, a backslash in a name,
    // a file outside the folder, a folder and a FIFO named like files, and symlinks pointing
    // inside and outside.
    void SetUp() override
    {
        LocalServerTest::SetUp();
        assets.write("assets/index.html", "<h1>root</h1>");
        assets.write("assets/manage.html", "<h1>manage</h1>");
        assets.write("assets/control-ui/static/js/app.js", "fallback();");
        assets.write("assets/static/js/both.js", "static();");
        assets.write("assets/control-ui/static/js/both.js", "control();");
        assets.write("assets/control-ui/x/static/y.js", "never();");
        assets.write("assets/Logo.PNG", "\x89PNG");
        assets.write("assets/archive.tar.gz", "gz");
        assets.write("assets/docs.old/readme", "old docs");
        assets.write("assets/notes.txt", "notes");
        assets.write("assets/.css", "body{}");
        assets.write("assets/a\\b.txt", "backslash");
        assets.write("secret.txt", "SECRET");
        std::filesystem::create_directories(assets.path() / "assets/folder.txt");
        // A FIFO named like a text file cannot be read as one; the server answers 500 and logs
        // "Could not read file".
        ASSERT_EQ(::mkfifo((assets.path() / "assets/pipe.txt").c_str(), 0600), 0);
        // Points at secret.txt outside assets; it must never be served.
        std::filesystem::create_symlink("../secret.txt", assets.path() / "assets/link-out.txt");
        std::filesystem::create_symlink("notes.txt", assets.path() / "assets/link-in.txt");
        launchListening();
    }
};

TEST_F(PageFiles, LookupEdgeCases)
{
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string contentType; // empty: no Content-Type at all
        std::string body;
        std::string line;
    };
    const std::string html = "text/html; charset=utf-8";
    const std::string js = "application/javascript; charset=utf-8";
    const std::string bytes = "application/octet-stream";
    // `/static/js/app.js` is missing from assets/static, so it is served from control-ui;
    // `/static/js/both.js` exists in both places, and assets/static wins. `/x/static/y.js` shows
    // the fallback applies only to paths that begin with `static`.
    const Case cases[] = {
        { "GET", "/", 200, html, "<h1>root</h1>", "✅ Serving: assets/index.html (13 bytes)" },
        { "GET", "/manage.html?id=manual:10.0.0.5:65000:tcp", 200, html, "<h1>manage</h1>",
            "✅ Serving: assets/manage.html (15 bytes)" },
        { "POST", "/index.html", 200, html, "<h1>root</h1>", "✅ Serving: assets/index.html (13 bytes)" },
        { "GET", "/static/js/app.js", 200, js, "fallback();",
            "✅ Serving: assets/control-ui/static/js/app.js (11 bytes)" },
        { "GET", "/static/js/both.js", 200, js, "static();", "✅ Serving: assets/static/js/both.js (9 bytes)" },
        { "GET", "/control-ui/static/js/app.js", 200, js, "fallback();",
            "✅ Serving: assets/control-ui/static/js/app.js (11 bytes)" },
        { "GET", "/x/static/y.js", 404, "", "", "❌ File not found in assets/: x/static/y.js" },
        { "GET", "/readme", 404, "", "", "❌ Invalid filename (no extension): readme" },
        { "GET", "/notes.", 404, "", "", "❌ Invalid filename (empty extension): notes." },
        { "GET", "/Logo.PNG", 200, "image/png", "\x89PNG", "✅ Serving: assets/Logo.PNG (4 bytes)" },
        { "GET", "/Logo.png", 404, "", "", "❌ File not found in assets/: Logo.png" },
        { "GET", "/archive.tar.gz", 200, bytes, "gz", "✅ Serving: assets/archive.tar.gz (2 bytes)" },
        { "GET", "/docs.old/readme", 200, bytes, "old docs", "✅ Serving: assets/docs.old/readme (8 bytes)" },
        { "GET", "/.css", 200, "text/css; charset=utf-8", "body{}", "✅ Serving: assets/.css (6 bytes)" },
        { "GET", "/link-in.txt", 200, "text/plain; charset=utf-8", "notes", "✅ Serving: assets/link-in.txt (5 bytes)" },
        { "GET", "//notes.txt//", 200, "text/plain; charset=utf-8", "notes", "✅ Serving: assets/notes.txt (5 bytes)" },
        { "GET", "/missing.html", 404, "", "", "❌ File not found in assets/: missing.html" },
        { "GET", "/folder.txt", 500, "", "", "❌ Could not read file: folder.txt" },
        { "GET", "/pipe.txt", 500, "", "", "❌ Could not read file: pipe.txt" },
        { "GET", "/bad%zz.txt", 404, "", "", "❌ Invalid filename (no extension): " },
    };
    // Each case checks status, body and Content-Type (or its absence) and the last log line the
    // lookup wrote.
    for (const auto& c : cases) {
        auto response = fetch(request(c.method, c.target));
        EXPECT_EQ(response.status, c.status) << c.target << " " << response.error;
        EXPECT_EQ(response.body, c.body) << c.target;
        if (c.contentType.empty())
            EXPECT_FALSE(response.header("content-type")) << c.target;
        else
            EXPECT_EQ(response.header("content-type"), c.contentType) << c.target;
        // Every page file carries the policy, whatever its type: an SVG or HTML file opened
        // by itself is a document too.
        if (c.status == 200)
            EXPECT_EQ(response.header("content-security-policy"), app::LocalAPIServer::contentSecurityPolicy)
                << c.target;
        else
            EXPECT_FALSE(response.header("content-security-policy")) << c.target;
        EXPECT_EQ(log.lines().back(), c.line) << c.target;
    }
}

// The lookups start from the folder handle opened on the first request, not from its path name.
TEST_F(PageFiles, TheAssetsFolderIsResolvedOnceAndKeptOpen)
{
    ASSERT_EQ(fetch(get("/notes.txt")).body, "notes");
    // The lookups start from the folder opened by the first request, not from its path: a
    // folder moved away afterwards is still the one served, and a new one at the old path is
    // not looked at.
    std::filesystem::rename(assets.path() / "assets", assets.path() / "moved");
    assets.write("assets/notes.txt", "other notes");
    auto after = fetch(get("/notes.txt"));
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(after.body, "notes");
    // The outward link still points at secret.txt from the moved folder, and it is still refused.
    EXPECT_EQ(fetch(get("/link-out.txt")).status, 404u);
}

TEST_F(PageFiles, NothingOutsideTheAssetsFolderIsEverServed)
{
    // Plain, percent-encoded and backslash forms of "..", an outward symlink, an encoded NUL, an
    // encoded slash and an absolute-form target all have to end in the same "not found" answer.
    // `/a%5cb.txt` is refused even though a file named `a\b.txt` exists.
    const std::string targets[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/%2e%2e%2fsecret.txt",
        "/static/..%2f..%2fsecret.txt",
        "/link-out.txt",
        "/secret.txt%00.html",
        "/..%5csecret.txt",
        "/a%5cb.txt",
        "/%2fetc%2fpasswd.txt",
        "http://127.0.0.1:" + std::to_string(api->server()->boundPort()) + "/../../secret.txt",
    };
    for (const auto& target : targets) {
        auto response = fetch(get(target));
        EXPECT_EQ(response.status, 404u) << target;
        EXPECT_EQ(response.body, "") << target;
        EXPECT_TRUE(log.lines().back().starts_with("❌ File not found in assets/: "))
            << target << ": " << log.lines().back();
    }
}

// A path may carry characters that are drawn as nothing, or a letter under a pile of marks: the
// log line that quotes it shows each invisible one as an escape and a letter with at most the
// bound of raw marks, whether the file is there or not.
TEST_F(PageFiles, InvisibleCharactersAndPiledMarksOfAPathAreEscapedInTheLog)
{
    // Builds a string of `text` repeated `n` times, to write the mark piles.
    const auto repeated = [](std::string_view text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += text;
        return out;
    };
    // Leaves ASCII bytes as they are and writes each byte from 0x80 up as an uppercase %XX escape;
    // four chars hold the percent sign, two hex digits and the terminating NUL.
    const auto percentEncoded = [](std::string_view path) {
        std::string out;
        for (unsigned char b : path) {
            if (b < 0x80) {
                out.push_back(char(b));
            } else {
                char escape[4];
                std::snprintf(escape, sizeof escape, "%%%02X", b);
                out += escape;
            }
        }
        return out;
    };
    // The file name has an invisible joiner in it; the file is served, yet the log shows the
    // joiner as an escape.
    assets.write("assets/Amp\u200dRack.txt", "joined");
    const std::size_t bound = platform::maximumMarksPerCharacter;
    // 200 acute accents are 400 bytes: the quoted path keeps the letter and the marks that fit
    // the bound of quoted bytes.
    const std::size_t quotedMarks = (platform::peerTextLimit - 1) / 2;
    // 1 letter + 200 × 2 bytes of marks + 4 bytes of ".txt" make 405 bytes.
    const std::string pile = "a" + repeated("\u0301", 200) + ".txt";
    struct Case {
        std::string path;
        unsigned status;
        std::string line;
    };
    const Case cases[] = {
        { "/Amp\u200dRack.txt", 200, "✅ Serving: assets/Amp\\u200dRack.txt (6 bytes)" },
        { "/Amp\u2060Rack.txt", 404, "❌ File not found in assets/: Amp\\u2060Rack.txt" },
        { "/flag\U000E0067\U000E0062\U000E007F.txt", 404,
            "❌ File not found in assets/: flag\\U000e0067\\U000e0062\\U000e007f.txt" },
        { "/" + pile, 404,
            "❌ File not found in assets/: a" + repeated("\u0301", bound) + repeated("\\u0301", quotedMarks - bound)
                + "…[+" + std::to_string(pile.size() - 1 - 2 * quotedMarks) + " bytes]" },
    };
    for (const auto& c : cases) {
        auto response = fetch(get(percentEncoded(c.path)));
        EXPECT_EQ(response.status, c.status) << c.line << " " << response.error;
        EXPECT_EQ(log.lines().back(), c.line);
    }
}

} // namespace

// The application's own pages, from the folder the application finds at run time.
class WorkspacePages : public testsupport::LocalServerTest { };

TEST_F(WorkspacePages, RootAndDevicePageKeepThePageContractAndStayLocal)
{
    // A range of one free port, so only that port is tried.
    auto p = testsupport::freePort();
    auto d = dependencies({ p, p });
    // Serves the folder the application finds at run time instead of a fixture folder, so the
    // checks are on the real pages.
    d.assetsFolder = app::defaultAssetsFolder();
    api = app::LocalAPIServer::create(d);
    startTask = platform::spawnTask(rt.main(), api->start(), [this](std::exception_ptr e) {
        startError = e;
        startEnded = true;
    });
    // Waits until either start has ended (a failure) or the server object is bound; the next check
    // tells the two apart.
    ASSERT_TRUE(rt.runUntil([&] { return startEnded || (api->server() && api->server()->boundPort() != 0); }, 5s));
    ASSERT_FALSE(startEnded);
    http = api->server();
    port = http->boundPort();

    auto root = fetch(get("/"));
    ASSERT_EQ(root.status, 200u);
    EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
    auto rootScript = fetch(get("/index.js"));
    ASSERT_EQ(rootScript.status, 200u);
    EXPECT_EQ(rootScript.header("content-type"), "application/javascript; charset=utf-8");
    EXPECT_NE(rootScript.body.find("/api/devices"), std::string::npos);

    // The id in the query string does not change which file is served.
    auto manage = fetch(get("/manage.html?id=Desk%20Amp._oca._tcp.local."));
    ASSERT_EQ(manage.status, 200u);
    EXPECT_NE(manage.body.find("type=\"file\""), std::string::npos);
    auto manageScript = fetch(get("/manage.js"));
    ASSERT_EQ(manageScript.status, 200u);
    EXPECT_NE(manageScript.body.find("function loadDeviceData("), std::string::npos);
    EXPECT_NE(manageScript.body.find("window.webkit && window.webkit.messageHandlers"), std::string::npos);
    EXPECT_NE(manageScript.body.find("closeManage.postMessage("), std::string::npos);

    // The pages' policy allows no inline script: every script is a file of our own.
    for (const auto* page : { &root, &manage }) {
        EXPECT_EQ(page->body.find("<script>"), std::string::npos);
        // Matches an attribute such as ` onclick=` preceded by whitespace, which an inline event
        // handler would need.
        EXPECT_FALSE(std::regex_search(page->body, std::regex(R"(\son[a-z]+\s*=)"))) << "an inline event handler";
    }
    // Nothing is fetched from elsewhere, and device texts never become markup.
    for (const auto* page : { &root, &manage, &rootScript, &manageScript }) {
        // An absolute http or https URL anywhere in a page or script would point outside the local
        // server.
        EXPECT_EQ(page->body.find("http://"), std::string::npos);
        EXPECT_EQ(page->body.find("https://"), std::string::npos);
        EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
    }
}

class PortLoop : public testsupport::LocalServerTest { };

TEST_F(PortLoop, AServerObjectThatFailsAfterListeningMakesStartMoveOn)
{
    // Two neighbouring free ports, so that the range holds both; above the kernel's range for
    // outgoing connections, whose closed connections may hold a port for a while.
    std::uint16_t first = 0;
    // Draws random pairs of neighbouring ports in 61000–65000 and keeps the first pair whose two
    // ports are both free, giving up after 200 attempts.
    std::mt19937 random { std::random_device {}() };
    for (int attempt = 0; attempt < 200 && !first; ++attempt) {
        auto candidate = std::uint16_t(std::uniform_int_distribution<int>(61000, 65000)(random));
        if (testsupport::isFree(candidate) && testsupport::isFree(std::uint16_t(candidate + 1)))
            first = candidate;
    }
    ASSERT_NE(first, 0);
    // A two-port range, so after the first port fails, start has exactly one other port to try.
    launch({ first, std::uint16_t(first + 1) });
    ASSERT_TRUE(rt.runUntil([&] { return api->server() && api->server()->boundPort() != 0; }, 5s));
    const auto failing = api->port();
    const auto failingServer = api->server();

    // Shuts the listening socket down from outside; its next accept then fails with "Invalid
    // argument", as the log check below shows.
    ASSERT_TRUE(testsupport::breakListenerOf(failing));
    ASSERT_TRUE(rt.runUntil(
        [&] { return startEnded || (api->server() != failingServer && api->server()->boundPort() != 0); }, 5s));
    ASSERT_FALSE(startEnded);
    EXPECT_TRUE(log.contains("⚠️ Port " + std::to_string(failing) + " unavailable: accept: Invalid argument"));
    EXPECT_NE(api->port(), failing);
    // The port kept by the API object is the one its new server object was built for.
    EXPECT_EQ(api->server()->port(), api->port());
    http = api->server();
    port = http->boundPort();
    EXPECT_EQ(fetch(get("/api/data")).status, 200u);
}

TEST_F(PortLoop, SetupRoutesWithoutAServerObjectAddsNothing)
{
    // A range of 1 to 1, with no start, so no server object exists when routes are set up.
    api = app::LocalAPIServer::create(dependencies({ 1, 1 }));
    bool done = false;
    // `setupRoutes` must finish without an exception, and it must create no server and leave the
    // port at 0.
    platform::spawnTask(rt.main(), api->setupRoutes(), [&](std::exception_ptr e) {
        EXPECT_FALSE(e);
        done = true;
    });
    ASSERT_TRUE(rt.runUntil([&] { return done; }, 5s));
    EXPECT_FALSE(api->server());
    EXPECT_EQ(api->port(), 0);
}

/*
 * Implements the server's port search, its five routes and their answers. start hands a weak
 * reference to runPortLoop, which walks shuffled ports, creating a Boost-based server object for
 * each on the general executor, adding routes, and running it until one succeeds. The fixed JSON
 * answers are built synchronously inside their handlers. The devices and page-file handlers hop to
 * the main thread with runOn to reach the server and registry. Device bodies are then built off
 * the main thread and reused through DevicesBodyCache's atomically swapped entry.
 */
#include "app/server/LocalAPIServer.h"

#include "platform/runtime/Task.h"

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <random>
#include <utility>

namespace app {

namespace asio = boost::asio;
using asio::awaitable;
using discovery::DiscoveredService;
using discovery::MDNSServiceDiscovery;
using nlohmann::json;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

std::string describe(const std::string& localizedDescription)
{
    // e.g. describe("x") gives: Error Domain=LocalAPIServer Code=1 "x".
    return std::string("Error Domain=") + std::string(LocalAPIServerError::domain)
        + " Code=" + std::to_string(LocalAPIServerError::code) + " \"" + localizedDescription + "\"";
}

double secondsSince1970(std::chrono::system_clock::time_point time)
{
    // Fractional seconds, so 1.5 s after the clock's epoch gives 1.5.
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Compact JSON; a text that is not valid UTF-8 (a device's TXT value, say) is written with
// replacement characters rather than failing the whole answer.
HttpResponse jsonResponse(const json& body)
{
    // Any exception from dumping the body becomes a bare 500 instead of escaping the handler.
    try {
        return HttpResponse::make(
            200, { { "Content-Type", "application/json" } }, body.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception&) {
        return HttpResponse::make(500);
    }
}

HttpResponse hello()
{
    return jsonResponse({
        { "message", "Hello from the Ostrilo Manager's local server, built on Boost.Beast!" },
        { "timestamp", secondsSince1970(std::chrono::system_clock::now()) },
        { "server", "Boost.Beast" },
    });
}

HttpResponse sampleData()
{
    return jsonResponse({
        { "items", { "Apple", "Banana", "Cherry", "Date" } },
        { "count", 4 },
        { "version", "1.0" },
    });
}

HttpResponse currentTime()
{
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // Either ICU factory may return null, e.g. when no locale data is available; that answers 500
    // with no body.
    if (!formatter || !zone)
        return HttpResponse::make(500);
    icu::UnicodeString formatted;
    // getNow gives the current UDate, which the formatter renders in its own default zone; the
    // separately created zone only supplies the reported ID.
    formatter->format(icu::Calendar::getNow(), formatted);
    icu::UnicodeString zoneId;
    zone->getID(zoneId);
    std::string currentTimeText;
    std::string zoneText;
    formatted.toUTF8String(currentTimeText);
    zoneId.toUTF8String(zoneText);
    return jsonResponse({ { "currentTime", currentTimeText }, { "timezone", zoneText } });
}

json deviceObject(const DiscoveredService& service)
{
    json txt = json::object();
    // Each TXT entry becomes a member of one JSON object, named by its key.
    for (const auto& [key, value] : service.txtRecord)
        txt[key] = value;
    return {
        { "id", service.id },
        { "name", service.name },
        { "type", service.type },
        { "txtRecord", std::move(txt) },
        { "discoveredAt", secondsSince1970(service.discoveredAt) },
    };
}

// Project maps one container element to a DiscoveredService, so the same code serves a vector of
// services and a table of id/service pairs.
template <typename Services, typename Project> json deviceArray(const Services& services, Project project)
{
    json array = json::array();
    for (const auto& entry : services)
        array.push_back(deviceObject(project(entry)));
    return array;
}

template <typename Services, typename Project>
json devicesObject(const Services& tcp, const Services& udp, Project project)
{
    return {
        { "tcp", deviceArray(tcp, project) },
        { "udp", deviceArray(udp, project) },
        { "totalTCP", tcp.size() },
        { "totalUDP", udp.size() },
    };
}

platform::HttpHandler plainHandler(HttpResponse (*answer)())
{
    return [answer](HttpRequest) -> awaitable<HttpResponse> { co_return answer(); };
}

using Snapshot = discovery::MDNSServiceDiscovery::DeviceTableSnapshot;

// Strong references to the server and the registry are taken only on the main thread, so
// that neither is ever released on the pool. One visit there takes both tables at once, as
// snapshots: no copy, and never one table older than the other.
platform::HttpHandler devicesHandler(std::weak_ptr<LocalAPIServer> weakSelf, asio::any_io_executor main,
    std::shared_ptr<LocalAPIServer::DevicesBodyCache> bodies)
{
    return [weakSelf, main, bodies](HttpRequest request) -> awaitable<HttpResponse> {
        // A quick test before the hop: an already released server needs no visit to the main
        // thread. The strong lock happens only inside takeTables.
        if (weakSelf.expired())
            co_return HttpResponse::make(500);
        // The main-thread step is named first (ARCHITECTURE.md, coroutine rule 1).
        auto takeTables = [weakSelf, cancellation = request.cancellation]() -> std::pair<Snapshot, Snapshot> {
            // A cancelled request gets two empty snapshots, which the check after the hop turns
            // into a 500.
            if (cancellation && cancellation->isCancelled())
                return {};
            auto self = weakSelf.lock();
            // A released server or a missing registry also yields empty snapshots, hence a 500.
            auto registry = self ? self->mdnsDiscovery().lock() : nullptr;
            if (!registry)
                return {};
            return { registry->tcpDevicesSnapshot(), registry->udpDevicesSnapshot() };
        };
        auto [tcp, udp] = co_await platform::runOn(main, std::move(takeTables));
        if (!tcp || !udp)
            co_return HttpResponse::make(500);
        // Built here, off the main thread, or reused when both snapshots equal the previous pair.
        auto body = bodies->body(std::move(tcp), std::move(udp));
        if (!body)
            co_return HttpResponse::make(500);
        // Taken before `body` is moved: the view points into the string the shared pointer owns,
        // and both are handed to the response together.
        std::string_view bytes = *body;
        co_return HttpResponse::sharing(200, { { "Content-Type", "application/json" } }, std::move(body), bytes);
    };
}

platform::HttpHandler pageFileHandler(std::weak_ptr<LocalAPIServer> weakSelf, asio::any_io_executor main)
{
    return [weakSelf, main](HttpRequest request) -> awaitable<HttpResponse> {
        // The request moves into the closure because serveStaticFile reads it on the main thread.
        auto serve = [weakSelf, request = std::move(request)] {
            // A request whose client has gone costs the main thread nothing; its answer is
            // never sent.
            if (request.isCancelled())
                return HttpResponse::make(500);
            auto self = weakSelf.lock();
            // A released server answers 404 here, where the devices route answers 500.
            if (!self)
                return HttpResponse::make(404);
            return self->serveStaticFile(request);
        };
        co_return co_await platform::runOn(main, std::move(serve));
    };
}

} // namespace

HttpResponse LocalAPIServer::devicesResponse(
    const std::vector<DiscoveredService>& tcp, const std::vector<DiscoveredService>& udp)
{
    // Identity projection: each vector element already is a DiscoveredService.
    return jsonResponse(devicesObject(
        tcp, udp, [](const DiscoveredService& service) -> const auto& { return service; }));
}

std::shared_ptr<const std::string> LocalAPIServer::DevicesBodyCache::body(Snapshot tcp, Snapshot udp)
{
    // A hit needs both snapshots to equal the stored ones; the entry holds those tables, so an
    // equal address cannot belong to a newer table.
    auto entry = entry_.load();
    if (entry && entry->tcp == tcp && entry->udp == udp)
        return entry->body;
    // Snapshot elements are id/service pairs; the projection keeps only the service.
    auto written = jsonResponse(devicesObject(
        *tcp, *udp, [](const auto& idAndService) -> const auto& { return idAndService.second; }));
    // A failed dump is not cached, and the caller answers 500.
    if (written.status != 200)
        return nullptr;
    auto body = std::make_shared<const std::string>(std::move(written.body));
    // Two requests racing here may both build and store; the last store wins, and each body
    // matches its own snapshots.
    entry_.store(std::make_shared<const Entry>(Entry { std::move(tcp), std::move(udp), body }));
    return body;
}

LocalAPIServerError::LocalAPIServerError(std::string localizedDescription)
    : std::runtime_error(describe(localizedDescription))
    , localizedDescription_(std::move(localizedDescription))
{
}

std::shared_ptr<LocalAPIServer> LocalAPIServer::create(Dependencies dependencies)
{
    // Plain new, because make_shared cannot reach the private constructor.
    return std::shared_ptr<LocalAPIServer>(new LocalAPIServer(std::move(dependencies)));
}

LocalAPIServer::LocalAPIServer(Dependencies dependencies)
    : portRange_(dependencies.portRange)
    , mdnsDiscovery_(std::move(dependencies.mdnsDiscovery))
    , executors_(std::move(dependencies.executors))
    , logger_(*dependencies.logger)
    , assetsFolder_(std::move(dependencies.assetsFolder))
    , requestTimeout_(dependencies.requestTimeout)
{
    log("🔵 LocalAPIServer initialized (port will be selected on start)");
}

std::vector<std::uint16_t> LocalAPIServer::shuffledPorts(PortRange range)
{
    std::vector<std::uint16_t> ports;
    // An unsigned counter, so an upperBound of 65535 cannot wrap the loop into running forever;
    // lowerBound above upperBound yields no ports.
    for (unsigned port = range.lowerBound; port <= range.upperBound; ++port)
        ports.push_back(std::uint16_t(port));
    std::random_device random;
    // Each position i swaps with an index drawn uniformly from i to the last; e.g. 8080...8082
    // gives three ports and two draws.
    for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
        std::uniform_int_distribution<std::size_t> draw(i, ports.size() - 1);
        std::swap(ports[i], ports[draw(random)]);
    }
    return ports;
}

std::string LocalAPIServer::rangeText() const
{
    return std::to_string(portRange_.lowerBound) + "..." + std::to_string(portRange_.upperBound);
}

awaitable<void> LocalAPIServer::start()
{
    // Only a weak reference goes in, so the running loop never keeps the server alive by itself.
    return runPortLoop(weak_from_this());
}

// Holds the server strongly only between suspensions on the main thread, not while a port's
// server object runs, so releasing it never leaves a running loop with a dangling object.
awaitable<void> LocalAPIServer::runPortLoop(std::weak_ptr<LocalAPIServer> weakSelf)
{
    auto self = weakSelf.lock();
    if (!self)
        co_return;
    platform::Logger& logger = self->logger_;
    const std::string range = self->rangeText();
    logger.line("🔵 Finding available port...");
    auto ports = shuffledPorts(self->portRange_);
    // Released before the first suspension; each port's turn locks again and stops if the server
    // is gone.
    self.reset();

    std::string lastError = "unknown error";
    for (auto port : ports) {
        self = weakSelf.lock();
        if (!self)
            co_return;
        const auto portText = std::to_string(port);
        logger.line("🔵 Trying port " + portText + "...");
        platform::HttpServer::Options options;
        options.requestTimeout = self->requestTimeout_;
        options.logger = &self->logger_;
        // server_ and port_ are replaced before the object runs, so pollers reading server() see
        // the current attempt.
        auto server = platform::HttpServer::create(self->executors_.general, port, options);
        self->server_ = server;
        self->port_ = port;
        logger.line("🔵 Setting up routes on port " + portText + "...");
        co_await self->setupRoutes();
        logger.line("🔵 Routes configured, starting server on port " + portText + "...");
        // Dropped before running: the local `server` keeps the port's object alive, but not this
        // LocalAPIServer.
        self.reset();

        std::exception_ptr failure;
        std::string failureText;
        try {
            // Returns normally only once the object has been stopped; a throw means this port
            // failed or the run was cancelled.
            co_await server->run();
        } catch (const std::exception& e) {
            failure = std::current_exception();
            failureText = e.what();
        }
        if (!failure) {
            logger.line("✅ Server successfully started on port " + portText);
            co_return;
        }
        // A cancelled start ends here rather than wandering off to the next port.
        if (co_await platform::isCancelled())
            std::rethrow_exception(failure);
        logger.line("⚠️ Port " + portText + " unavailable: " + failureText);
        lastError = failureText;
    }
    // Reached after every port failed, or at once for an empty range, where lastError stays
    // "unknown error".
    throw LocalAPIServerError("No available ports in range " + range + ". Last error: " + lastError);
}

awaitable<void> LocalAPIServer::setupRoutes()
{
    // A copy, so all routes go to the object current at the call, even if server_ changes while
    // suspended.
    auto server = server_;
    if (!server)
        co_return;
    auto weakSelf = weak_from_this();
    // The page-file route takes every path not matched above. The main-thread handlers hold the
    // server only weakly, so no route keeps it alive.
    std::pair<std::string, platform::HttpHandler> routes[] = {
        { "/api/hello", plainHandler(&hello) },
        { "/api/data", plainHandler(&sampleData) },
        { "/api/time", plainHandler(&currentTime) },
        { "/api/devices", devicesHandler(weakSelf, executors_.main, devicesBodies_) },
        { "*", pageFileHandler(weakSelf, executors_.main) },
    };
    for (auto& [path, handler] : routes)
        co_await server->addRoute(std::move(path), std::move(handler));
}

} // namespace app

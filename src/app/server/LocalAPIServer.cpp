#include "app/server/LocalAPIServer.h"

#include "platform/Task.h"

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
    return std::string("Error Domain=") + std::string(LocalAPIServerError::domain)
        + " Code=" + std::to_string(LocalAPIServerError::code) + " \"" + localizedDescription + "\"";
}

double secondsSince1970(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// Compact JSON; a text that is not valid UTF-8 (a device's TXT value, say) is written with
// replacement characters rather than failing the whole answer.
HttpResponse jsonResponse(const json& body)
{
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
    if (!formatter || !zone)
        return HttpResponse::make(500);
    icu::UnicodeString formatted;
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

using DeviceList = std::optional<std::vector<DiscoveredService>>;

// Main thread: the values of one of the registry's tables, or none once it is gone.
DeviceList copyTable(const std::weak_ptr<MDNSServiceDiscovery>& weakRegistry, MDNSServiceDiscovery::BrowserSlot slot)
{
    auto registry = weakRegistry.lock();
    if (!registry)
        return std::nullopt;
    const auto& table
        = slot == MDNSServiceDiscovery::BrowserSlot::tcp ? registry->tcpDevices() : registry->udpDevices();
    std::vector<DiscoveredService> list;
    list.reserve(table.size());
    for (const auto& [id, service] : table)
        list.push_back(service);
    return list;
}

platform::HttpHandler plainHandler(HttpResponse (*answer)())
{
    return [answer](HttpRequest) -> awaitable<HttpResponse> { co_return answer(); };
}

// Strong references to the server and the registry are taken only on the main thread, so
// that neither is ever released on the pool.
platform::HttpHandler devicesHandler(std::weak_ptr<LocalAPIServer> weakSelf, asio::any_io_executor main)
{
    return [weakSelf, main](HttpRequest) -> awaitable<HttpResponse> {
        if (weakSelf.expired())
            co_return HttpResponse::make(500);
        // The main-thread steps are named lambdas, never temporaries inside a co_await:
        // g++ 12 copies the captures of such temporaries bitwise.
        auto findRegistry = [weakSelf]() -> std::weak_ptr<MDNSServiceDiscovery> {
            auto self = weakSelf.lock();
            if (!self || self->mdnsDiscovery().expired())
                return {};
            return self->mdnsDiscovery();
        };
        auto weakRegistry = co_await platform::runOn(main, std::move(findRegistry));
        if (weakRegistry.expired())
            co_return HttpResponse::make(500);
        auto copyTCP = [weakRegistry] { return copyTable(weakRegistry, MDNSServiceDiscovery::BrowserSlot::tcp); };
        auto tcp = co_await platform::runOn(main, std::move(copyTCP));
        auto copyUDP = [weakRegistry] { return copyTable(weakRegistry, MDNSServiceDiscovery::BrowserSlot::udp); };
        auto udp = co_await platform::runOn(main, std::move(copyUDP));
        // The registry may go between the visits; then there is no list to give.
        if (!tcp || !udp)
            co_return HttpResponse::make(500);
        co_return LocalAPIServer::devicesResponse(*tcp, *udp);
    };
}

platform::HttpHandler pageFileHandler(std::weak_ptr<LocalAPIServer> weakSelf, asio::any_io_executor main)
{
    return [weakSelf, main](HttpRequest request) -> awaitable<HttpResponse> {
        auto serve = [weakSelf, request = std::move(request)] {
            auto self = weakSelf.lock();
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
    json tcpArray = json::array();
    json udpArray = json::array();
    for (const auto& service : tcp)
        tcpArray.push_back(deviceObject(service));
    for (const auto& service : udp)
        udpArray.push_back(deviceObject(service));
    return jsonResponse({
        { "tcp", std::move(tcpArray) },
        { "udp", std::move(udpArray) },
        { "totalTCP", tcp.size() },
        { "totalUDP", udp.size() },
    });
}

LocalAPIServerError::LocalAPIServerError(std::string localizedDescription)
    : std::runtime_error(describe(localizedDescription))
    , localizedDescription_(std::move(localizedDescription))
{
}

std::shared_ptr<LocalAPIServer> LocalAPIServer::create(Dependencies dependencies)
{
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
    for (unsigned port = range.lowerBound; port <= range.upperBound; ++port)
        ports.push_back(std::uint16_t(port));
    std::random_device random;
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

awaitable<void> LocalAPIServer::start() { return runPortLoop(weak_from_this()); }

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
        auto server = platform::HttpServer::create(self->executors_.general, port, options);
        self->server_ = server;
        self->port_ = port;
        logger.line("🔵 Setting up routes on port " + portText + "...");
        co_await self->setupRoutes();
        logger.line("🔵 Routes configured, starting server on port " + portText + "...");
        self.reset();

        std::exception_ptr failure;
        std::string failureText;
        try {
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
    throw LocalAPIServerError("No available ports in range " + range + ". Last error: " + lastError);
}

awaitable<void> LocalAPIServer::setupRoutes()
{
    auto server = server_;
    if (!server)
        co_return;
    auto weakSelf = weak_from_this();
    std::pair<std::string, platform::HttpHandler> routes[] = {
        { "/api/hello", plainHandler(&hello) },
        { "/api/data", plainHandler(&sampleData) },
        { "/api/time", plainHandler(&currentTime) },
        { "/api/devices", devicesHandler(weakSelf, executors_.main) },
        { "*", pageFileHandler(weakSelf, executors_.main) },
    };
    for (auto& [path, handler] : routes)
        co_await server->addRoute(std::move(path), std::move(handler));
}

} // namespace app

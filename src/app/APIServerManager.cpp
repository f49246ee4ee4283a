#include "app/APIServerManager.h"

#include "platform/runtime/BootClock.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace app {

namespace asio = boost::asio;

std::shared_ptr<APIServerManager> APIServerManager::create(Dependencies dependencies)
{
    return std::shared_ptr<APIServerManager>(new APIServerManager(std::move(dependencies)));
}

APIServerManager::APIServerManager(Dependencies dependencies)
    : executors_(std::move(dependencies.executors))
    , logger_(*dependencies.logger)
    , portRange_(dependencies.portRange)
    , assetsFolder_(std::move(dependencies.assetsFolder))
    , pollInterval_(dependencies.pollInterval)
    , listenTimeout_(dependencies.listenTimeout)
{
}

APIServerManager::~APIServerManager()
{
    // May run on any thread: the stop itself is left to a task on the main thread, which
    // holds the server object for as long as it needs it. The background task is not
    // cancelled; it ends once its server has stopped.
    if (server_)
        platform::spawnTask(executors_.main, stopServer(server_));
}

asio::awaitable<void> APIServerManager::stopServer(std::shared_ptr<LocalAPIServer> server)
{
    if (auto httpServer = server->server())
        co_await httpServer->stop();
}

asio::awaitable<void> APIServerManager::startServer()
{
    auto self = shared_from_this();
    if (isServerRunning_) {
        log("⚠️ Server already running, skipping start");
        co_return;
    }
    auto registry = mdnsDiscovery_.lock();
    if (!registry) {
        log("❌ Cannot start server without mDNS discovery");
        co_return;
    }
    log("🔵 Starting server initialization...");
    // The previous server object, if any, is dropped here without being stopped.
    auto server = LocalAPIServer::create({.executors = executors_,
                                          .mdnsDiscovery = registry,
                                          .logger = &logger_,
                                          .assetsFolder = assetsFolder_,
                                          .portRange = portRange_});
    registry.reset();
    server_ = server;
    // Set before the first suspension, so a start or an activation check arriving during
    // the wait below sees the server as running.
    isServerRunning_ = true;
    serverTask_ = platform::spawnTask(executors_.main, runServer(weak_from_this(), server, logger_));
    log("🔵 Waiting for server to listen...");
    co_await waitForListener(std::move(server));
}

asio::awaitable<void> APIServerManager::waitForListener(std::shared_ptr<LocalAPIServer> server)
{
    try {
        co_await waitUntilAPortListens(*server);
        log("🔵 Server is listening!");
        serverURL_.set("http://127.0.0.1:" + std::to_string(server->port()));
        log("✅ Server ready at " + *serverURL_.get());
    } catch (const std::exception& error) {
        log("❌ Server failed to start: " + errorDescription(error));
        log("❌ Error type: " + errorTypeName(error));
    }
}

// The wait goes with the port loop: when the server gives up the port waited on and moves on
// to the next, the wait moves to that port's object, with a time-out of its own. Waiting on
// the first object alone would keep the workspace away for good whenever the first port
// tried is taken. The field is looked at once per poll interval; a listener is seen at once.
asio::awaitable<void> APIServerManager::waitUntilAPortListens(const LocalAPIServer& server)
{
    using Clock = std::chrono::steady_clock;
    // The port loop needs the main thread to create its first server object, so the first
    // look never finds one.
    while (!server.server())
        co_await platform::sleepFor(executors_.general, pollInterval_);
    auto waitedOn = server.server();
    auto deadline = Clock::now() + listenTimeout_;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        try {
            co_await waitedOn->waitUntilListening(std::clamp(left, std::chrono::milliseconds(0), pollInterval_));
            co_return;
        } catch (const platform::HttpServerError&) {
            // Only the time-out of the port still being tried ends the wait (a cancellation
            // is another error, and goes on up).
            if (server.server() == waitedOn && Clock::now() >= deadline)
                throw;
        }
        if (server.server() != waitedOn) {
            waitedOn = server.server();
            deadline = Clock::now() + listenTimeout_;
        }
    }
}

asio::awaitable<void> APIServerManager::runServer(std::weak_ptr<APIServerManager> weakManager,
                                                  std::shared_ptr<LocalAPIServer> server, platform::Logger& logger)
{
    // Begin only once the start has made its first look: the executor would otherwise run
    // this task inline, up to the port loop's first suspension.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    logger.line("🔵 Background task: calling server.start()...");
    std::optional<std::string> failure;
    try {
        co_await server->start();
    } catch (const std::exception& error) {
        failure = errorDescription(error);
    }
    if (!failure) {
        // A manager that is gone stopped its server on release (the application quitting):
        // that stop is expected and says nothing. Only a stop it did not make is reported.
        if (!weakManager.expired())
            logger.line("🔵 Server.start() returned unexpectedly");
        co_return;
    }
    logger.line("❌ Background server error: " + *failure);
    // This task runs on the main thread, where the flag lives.
    if (auto manager = weakManager.lock())
        manager->isServerRunning_ = false;
}

asio::awaitable<void> APIServerManager::checkServerStatus()
{
    auto self = shared_from_this();
    log("🔄 App became active - checking server status...");
    log("🔄 Restarting mDNS discovery...");
    if (auto registry = mdnsDiscovery_.lock())
        registry->restartDiscovery();
    if (isServerRunning_) {
        log("✅ Server still running, no action needed");
        co_return;
    }
    log("🔄 Server not running, restarting...");
    serverURL_.set(std::nullopt);
    co_await startServer();
}

std::string errorDescription(const std::exception& error)
{
    return error.what();
}

std::string errorTypeName(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // Boost throws its errors wrapped; the wrapper is no part of what went wrong.
    constexpr std::string_view wrapper = "boost::wrapexcept<";
    if (name.starts_with(wrapper) && name.ends_with('>'))
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    // Drop the namespaces of the type itself, not those inside its template arguments.
    auto head = name.substr(0, name.find('<'));
    if (auto lastColons = head.rfind("::"); lastColons != std::string::npos)
        name.erase(0, lastColons + 2);
    return name;
}

} // namespace app

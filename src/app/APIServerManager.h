#pragma once

#include "app/server/LocalAPIServer.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/Executors.h"
#include "platform/runtime/Logger.h"
#include "platform/runtime/Published.h"
#include "platform/runtime/Task.h"

#include <boost/asio/awaitable.hpp>
#include <sigc++/signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app {

// Starts the application's HTTP server, publishes its address once it listens, and on every
// activation restarts discovery and starts the server again if its background task has
// failed. Never reports a failure to its callers: failures end in log lines and in the
// manager's fields. Lives on the main thread; only the release may happen elsewhere.
class APIServerManager : public std::enable_shared_from_this<APIServerManager> {
public:
    struct Dependencies {
        platform::Executors executors;
        platform::Logger* logger = &platform::standardLogger();
        // Given to every new LocalAPIServer.
        PortRange portRange{};
        std::filesystem::path assetsFolder = defaultAssetsFolder();
        // The pause between two looks at the server's object (until there is one, and while
        // waiting for it to listen: the port loop may move on to another port meanwhile), and
        // the wait for each port's object to listen.
        std::chrono::milliseconds pollInterval{10};
        std::chrono::milliseconds listenTimeout{5000};
    };

    // A manager with its initial field values: nothing printed, nothing started.
    static std::shared_ptr<APIServerManager> create(Dependencies dependencies);
    // Stops the current HTTP server object without grace, in a task of its own.
    ~APIServerManager();
    APIServerManager(const APIServerManager&) = delete;
    APIServerManager& operator=(const APIServerManager&) = delete;

    // Fires before each write of `serverURL`, also one that changes nothing.
    sigc::signal<void()> objectWillChange;

    // "http://127.0.0.1:<port>" once the server listens; absent before, and again from the
    // moment an activation finds the server not running.
    const std::optional<std::string>& serverURL() const noexcept { return serverURL_.get(); }
    const std::shared_ptr<LocalAPIServer>& server() const noexcept { return server_; }
    const platform::TaskHandle& serverTask() const noexcept { return serverTask_; }
    bool isServerRunning() const noexcept { return isServerRunning_; }

    // The device registry, held weakly: handed to each new server, restarted on activation.
    const std::weak_ptr<discovery::MDNSServiceDiscovery>& mdnsDiscovery() const noexcept { return mdnsDiscovery_; }
    void setMdnsDiscovery(std::weak_ptr<discovery::MDNSServiceDiscovery> registry)
    {
        mdnsDiscovery_ = std::move(registry);
    }

    // Returns at once when the server runs or there is no registry; otherwise once the wait
    // for the listener has ended, successfully or not. Never throws.
    boost::asio::awaitable<void> startServer();

    // For each activation: restarts discovery, then starts the server if it is not running.
    boost::asio::awaitable<void> checkServerStatus();

private:
    explicit APIServerManager(Dependencies dependencies);

    boost::asio::awaitable<void> waitForListener(std::shared_ptr<LocalAPIServer> server);
    boost::asio::awaitable<void> waitUntilAPortListens(const LocalAPIServer& server);
    static boost::asio::awaitable<void> runServer(std::weak_ptr<APIServerManager> weakManager,
                                                  std::shared_ptr<LocalAPIServer> server, platform::Logger& logger);
    static boost::asio::awaitable<void> stopServer(std::shared_ptr<LocalAPIServer> server);
    void log(const std::string& line) const { logger_.line(line); }

    platform::Published<std::optional<std::string>> serverURL_{objectWillChange};
    std::shared_ptr<LocalAPIServer> server_;
    platform::TaskHandle serverTask_;
    bool isServerRunning_ = false;
    std::weak_ptr<discovery::MDNSServiceDiscovery> mdnsDiscovery_;

    platform::Executors executors_;
    platform::Logger& logger_;
    PortRange portRange_;
    std::filesystem::path assetsFolder_;
    std::chrono::milliseconds pollInterval_;
    std::chrono::milliseconds listenTimeout_;
};

// What the failure lines say of an error: its own description, and the name of its type
// without namespaces (e.g. "HttpServerError", "system_error").
std::string errorDescription(const std::exception& error);
std::string errorTypeName(const std::exception& error);

} // namespace app

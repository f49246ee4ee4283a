#pragma once

#include "app/server/AssetsFolder.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/http/HttpServer.h"
#include "platform/runtime/Executors.h"
#include "platform/runtime/FileDescriptor.h"
#include "platform/runtime/Logger.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct PortRange {
    std::uint16_t lowerBound = 8080;
    std::uint16_t upperBound = 8180;
};

// No port of the range could be used. Domain "LocalAPIServer", code 1; what() is the
// error's full description, naming domain, code and the localized description.
class LocalAPIServerError : public std::runtime_error {
public:
    explicit LocalAPIServerError(std::string localizedDescription);
    static constexpr std::string_view domain = "LocalAPIServer";
    static constexpr int code = 1;
    const std::string& localizedDescription() const noexcept { return localizedDescription_; }

private:
    std::string localizedDescription_;
};

// The application's own HTTP server: picks a free port of its range in random order, serves
// the JSON interface (/api/hello, /api/data, /api/time, /api/devices) and, for every other
// path, the workspace's page files. Lives on the main thread: every operation is called there.
class LocalAPIServer : public std::enable_shared_from_this<LocalAPIServer> {
public:
    struct Dependencies {
        platform::Executors executors;
        std::weak_ptr<discovery::MDNSServiceDiscovery> mdnsDiscovery;
        platform::Logger* logger = &platform::standardLogger();
        // The folder that holds the page files (the web root's folder on disk).
        std::filesystem::path assetsFolder = defaultAssetsFolder();
        PortRange portRange {};
        std::chrono::milliseconds requestTimeout { 15000 };
    };

    static std::shared_ptr<LocalAPIServer> create(Dependencies dependencies);
    LocalAPIServer(const LocalAPIServer&) = delete;
    LocalAPIServer& operator=(const LocalAPIServer&) = delete;

    // The server object of the port tried last (none before the first); `port` is its port.
    // Both are set together on the main thread before the object is run.
    const std::shared_ptr<platform::HttpServer>& server() const noexcept { return server_; }
    std::uint16_t port() const noexcept { return port_; }
    const std::string& webRoot() const noexcept { return webRoot_; }
    PortRange portRange() const noexcept { return portRange_; }
    const std::weak_ptr<discovery::MDNSServiceDiscovery>& mdnsDiscovery() const noexcept { return mdnsDiscovery_; }

    // Tries the ports in a fresh random order until one runs. Returns only once the running
    // server object has been stopped; throws LocalAPIServerError when every port failed.
    boost::asio::awaitable<void> start();

    // Adds the five routes to the object in `server` (nothing without one).
    boost::asio::awaitable<void> setupRoutes();

    // The page-file answer for a request (main thread: lookup and read included).
    platform::HttpResponse serveStaticFile(const platform::HttpRequest& request) const;

    static std::string_view contentType(std::string_view extension);
    // Sent with every page file: scripts, frames, workers, plugins and form targets only from
    // this server's own origin, and framing of our pages only by our own pages. Style sheets
    // and style attributes may be inline (the pages use them); scripts may not.
    static constexpr std::string_view contentSecurityPolicy
        = "default-src 'self'; script-src 'self'; frame-src 'self'; child-src 'self'; worker-src 'self'; "
          "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'; "
          "style-src 'self' 'unsafe-inline'; img-src 'self' data:";

    // The /api/devices answer for copies of the registry's two tables (built off the main
    // thread): the browsed devices only, with their counts.
    static platform::HttpResponse devicesResponse(
        const std::vector<discovery::DiscoveredService>& tcp, const std::vector<discovery::DiscoveredService>& udp);

    // The /api/devices body of two snapshots of the registry's tables, made once for each
    // pair and reused while the registry leaves both tables as they are. Any thread.
    class DevicesBodyCache {
    public:
        using Snapshot = discovery::MDNSServiceDiscovery::DeviceTableSnapshot;
        // None when the body cannot be written.
        std::shared_ptr<const std::string> body(Snapshot tcp, Snapshot udp);

    private:
        struct Entry {
            // Held, so that their addresses cannot be taken by other tables while kept.
            Snapshot tcp;
            Snapshot udp;
            std::shared_ptr<const std::string> body;
        };
        std::atomic<std::shared_ptr<const Entry>> entry_;
    };

    // The range's ports, in a uniformly random order (Fisher-Yates, system random source).
    static std::vector<std::uint16_t> shuffledPorts(PortRange range);

private:
    explicit LocalAPIServer(Dependencies dependencies);

    static boost::asio::awaitable<void> runPortLoop(std::weak_ptr<LocalAPIServer> weakSelf);
    using FileDescriptor = platform::FileDescriptor;
    struct AssetsRoot;
    // The open file <assets folder>/<name>.<extension> (inside the folder, links followed),
    // none when there is no such file; a file that is there but cannot be opened gives an
    // empty descriptor.
    std::optional<FileDescriptor> lookUpResource(const std::string& name, const std::string& extension) const;
    const AssetsRoot* assetsRoot() const;
    std::string rangeText() const;
    void log(const std::string& line) const { logger_.line(line); }

    std::shared_ptr<platform::HttpServer> server_;
    std::uint16_t port_ = 0;
    const std::string webRoot_ = "assets";
    const PortRange portRange_;
    std::weak_ptr<discovery::MDNSServiceDiscovery> mdnsDiscovery_;

    platform::Executors executors_;
    platform::Logger& logger_;
    std::filesystem::path assetsFolder_;
    std::chrono::milliseconds requestTimeout_;
    // The assets folder, resolved and opened by the first page request that finds it.
    mutable std::shared_ptr<const AssetsRoot> assetsRoot_;
    std::shared_ptr<DevicesBodyCache> devicesBodies_ = std::make_shared<DevicesBodyCache>();
};

} // namespace app

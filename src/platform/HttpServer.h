#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method; // as sent: "GET", "POST", "CONNECT", ...
    std::string target; // the raw request target
    // The target's path without the query, percent escapes decoded and "." / ".." segments
    // resolved; empty when the target cannot be parsed.
    std::string path;
    HttpHeaderFields headers;
    std::string body;
};

// Always sent as HTTP/1.1, with a Content-Length for the body.
struct HttpResponse {
    unsigned status = 200;
    HttpHeaderFields headers;
    std::string body;

    static HttpResponse make(unsigned status, HttpHeaderFields headers = {}, std::string body = {})
    {
        return { status, std::move(headers), std::move(body) };
    }
};

using HttpHandler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

// A failure of the server object: binding or listening, the listener failing later, or a
// wait for the listener that timed out. what() is "<operation>: <reason>".
class HttpServerError : public std::runtime_error {
public:
    HttpServerError(std::string operation, boost::system::error_code code);
    const boost::system::error_code& code() const noexcept { return code_; }

private:
    boost::system::error_code code_;
};

// The path a request target stands for (see HttpRequest::path).
std::string requestPath(std::string_view target);

// Whether a route's path text matches a request path: components compared without regard to
// ASCII case, "*" matching any one component, or, as the last component, all the rest.
bool routeMatches(std::string_view route, std::string_view path);

// A small HTTP/1.1 server for one port on every interface ([::], IPv4 mapped in). Routes
// are tried in the order added; the first match answers, for every method. Connections are
// kept alive as the client asks. What a client may send is bounded (header and body size,
// the time to send a request) so that no client can hold the server.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    struct Options {
        // How long a client has to send a request, and a handler to answer it (after that:
        // 500 with an empty body).
        std::chrono::milliseconds requestTimeout { 15000 };
        std::size_t headerLimit = 16 * 1024;
        std::size_t bodyLimit = 1024 * 1024;
    };

    // `general` is the thread pool; the server object keeps its own strand on it, and route
    // handlers run on the pool.
    static std::shared_ptr<HttpServer> create(
        boost::asio::any_io_executor general, std::uint16_t port, Options options);
    static std::shared_ptr<HttpServer> create(boost::asio::any_io_executor general, std::uint16_t port)
    {
        return create(std::move(general), port, Options {});
    }
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    boost::asio::awaitable<void> addRoute(std::string path, HttpHandler handler);

    // Binds, listens and serves until stop(). Throws HttpServerError when the port cannot be
    // bound or listened on, or when the listener fails later. Runs once per object.
    boost::asio::awaitable<void> run();

    // Returns once the listener is ready; throws HttpServerError after `timeout`, or the
    // cancellation error when the waiting task is cancelled.
    boost::asio::awaitable<void> waitUntilListening(std::chrono::milliseconds timeout);

    // Closes the listener and every connection at once; run() then returns.
    boost::asio::awaitable<void> stop();

    // The port actually bound (differs from port() only for port 0); 0 before listening.
    std::uint16_t boundPort() const noexcept;

private:
    struct State;
    class Session;
    HttpServer(boost::asio::any_io_executor general, std::uint16_t port, Options options);

    // How the listener ended: nothing (stopped), or the failed operation and its error; a
    // cancelled run has the cancellation error and no operation. Exceptions are made on the
    // caller's executor, so that no exception object crosses threads.
    struct ListenerOutcome {
        std::string operation;
        boost::system::error_code code;
    };
    boost::asio::awaitable<ListenerOutcome> acceptLoop();
    HttpHandler findHandler(std::string_view path) const;

    std::uint16_t port_;
    Options options_;
    std::unique_ptr<State> state_;

    struct Route {
        std::string path;
        HttpHandler handler;
    };
    mutable std::mutex routesMutex_;
    std::vector<Route> routes_;
};

} // namespace platform

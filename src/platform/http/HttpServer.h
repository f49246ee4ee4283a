#pragma once

#include "platform/runtime/Logger.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using HttpHeaderFields = std::vector<std::pair<std::string, std::string>>;

// Set once the request no longer needs an answer: its client has gone, or the server gave up
// waiting for the handler. Handlers check it before work that others wait for (a step on the
// main thread), so that work for a client that left costs nothing.
class HttpRequestCancellation {
public:
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_ { false };
};

struct HttpRequest {
    std::string method; // as sent: "GET", "POST", "CONNECT", ...
    std::string target; // the raw request target
    // The target's path without the query, percent escapes decoded and "." / ".." segments
    // resolved; empty when the target cannot be parsed.
    std::string path;
    std::string body;
    // Never null for requests from the server.
    std::shared_ptr<const HttpRequestCancellation> cancellation;

    bool isCancelled() const noexcept { return cancellation && cancellation->isCancelled(); }
};

// Always sent as HTTP/1.1, with a Content-Length for the body.
struct HttpResponse {
    unsigned status = 200;
    HttpHeaderFields headers;
    std::string body;
    // Bytes sent without a copy instead of `body` (a text built once and reused, a file read
    // into a buffer of its own); `sharedOwner` keeps them alive until they are written.
    std::shared_ptr<const void> sharedOwner;
    std::string_view sharedBytes;

    std::string_view bytes() const noexcept { return sharedOwner ? sharedBytes : std::string_view(body); }

    static HttpResponse make(unsigned status, HttpHeaderFields headers = {}, std::string body = {})
    {
        return { status, std::move(headers), std::move(body), {}, {} };
    }
    static HttpResponse sharing(
        unsigned status, HttpHeaderFields headers, std::shared_ptr<const void> owner, std::string_view bytes)
    {
        return { status, std::move(headers), {}, std::move(owner), bytes };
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

// The authority ("host:port") of a target in absolute form ("http://host:port/path"), which
// stands in for the Host header; nothing for a target of any other form.
std::optional<std::string_view> requestAuthority(std::string_view target);

// Whether a route's path text matches a request path: components compared without regard to
// ASCII case, "*" matching any one component, or, as the last component, all the rest.
bool routeMatches(std::string_view route, std::string_view path);

// Whether a Host header names this server as a local page would: 127.0.0.1, localhost or [::1]
// (any letter case), followed by ":" and `port`. Anything else may be a page of another
// name that resolves to the loopback (DNS rebinding).
bool isOwnLoopbackHost(std::string_view host, std::uint16_t port);

// A small HTTP/1.1 server for one port on the IPv4 loopback (127.0.0.1) only. Requests whose
// Host is not one of the loopback forms of that port get 403 before any route runs. Routes
// are tried in the order added; the first match answers, for every method. Connections are
// kept alive as the client asks. What a client may take is bounded: the number of open
// connections, the header and body size, the time to send a header and a whole request.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
public:
    struct Options {
        // How long a client has to send a request, and a handler to answer it (after that:
        // 500 with an empty body).
        std::chrono::milliseconds requestTimeout { 15000 };
        // How long a client may take to send a request's header (also the time an idle
        // kept-alive connection stays open).
        std::chrono::milliseconds headerTimeout { 5000 };
        // Open connections at most. At the limit a new connection waits until one closes;
        // one that waits for its client (idle, still sending its header or body, or not
        // taking the answer being written to it) is closed to make room, the longest-waiting
        // first. Connections whose handler runs are never touched.
        std::size_t maxConnections = 256;
        // Also bounds every line of a chunked body (size and extensions), the extensions of
        // all its chunks together, its trailer, and what is read ahead of a request being
        // answered.
        std::size_t headerLimit = 16 * 1024;
        // No route reads a body: a small one is taken and dropped, a larger one gets 413.
        std::size_t bodyLimit = 16 * 1024;
        // Where refused requests are reported.
        Logger* logger = &standardLogger();
    };

    // `general` is the thread pool; the server object keeps its own strand on it, and route
    // handlers run on their connection's strand.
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
    struct Route {
        std::string path;
        HttpHandler handler;
    };
    using Routes = std::vector<Route>;
    HttpServer(boost::asio::any_io_executor general, std::uint16_t port, Options options);

    // How the listener ended: nothing (stopped), or the failed operation and its error; a
    // cancelled run has the cancellation error and no operation. Exceptions are made on the
    // caller's executor, so that no exception object crosses threads.
    struct ListenerOutcome {
        std::string operation;
        boost::system::error_code code;
    };
    boost::asio::awaitable<ListenerOutcome> acceptLoop();

    std::uint16_t port_;
    Options options_;
    std::unique_ptr<State> state_;
    // Replaced as a whole when a route is added, so that a request finds its route without a
    // lock or a copy.
    std::atomic<std::shared_ptr<const Routes>> routes_;
};

} // namespace platform

#pragma once

// The server's connection type, seen only by the server's own files.

#include "platform/http/HttpServer.h"
#include "platform/runtime/Task.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace platform {

// One connection: reads requests one after another (keep-alive), hands each to its route's
// handler and writes the answer. Runs on its own strand, where its handlers run too; one
// timer serves every request of the connection.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    using Clock = std::chrono::steady_clock;

    Session(std::shared_ptr<HttpServer> server, boost::asio::ip::tcp::socket socket);

    boost::asio::awaitable<void> run();

    boost::asio::any_io_executor executor() { return stream_.get_executor(); }

    // The connection's task: owns the session from the moment it is created, not only once
    // it first runs (that happens later, on the session's own strand).
    static boost::asio::awaitable<void> serve(std::shared_ptr<Session> session) { co_await session->run(); }

    // From any thread: drops the connection at once.
    void close();

    // From any thread: drops the connection if it still waits for its client.
    void closeIfWaiting();

    // When the connection began to wait for its client: for its next request, or to take the
    // answer being written; 0 while a request is being answered. Later than now for a
    // connection just taken in.
    Clock::rep waitingSince() const noexcept { return waitingSince_.load(); }

private:
    using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    boost::asio::awaitable<HttpResponse> answer(
        HttpRequest request, const HttpHandler& handler, std::shared_ptr<const Routes> routes);
    boost::asio::awaitable<void> write(const HttpResponse& response, bool keepAlive, bool headOnly);
    void closeNow();
    void shutdown();
    void watchClient();
    boost::asio::awaitable<void> stopWatchingClient();
    bool refuseForeignHost(const RequestParser& parser);
    void logRefusedHost(std::string_view shown);

    std::shared_ptr<HttpServer> server_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    boost::asio::steady_timer wake_;
    std::atomic<Clock::rep> waitingSince_ { 0 };
    bool closed_ = false;

    // The request being answered. A handler left behind after a time-out keeps its own
    // signal and cancellation; the next request gets fresh ones.
    std::uint64_t requestNumber_ = 0;
    std::shared_ptr<ForwardedCancellation> handlerSignal_
        = std::make_shared<ForwardedCancellation>(stream_.get_executor());
    std::shared_ptr<HttpRequestCancellation> cancellation_ = std::make_shared<HttpRequestCancellation>();
    bool handlerDone_ = false;
    std::optional<HttpResponse> handlerResponse_;
    bool watching_ = false;
    bool watchEnded_ = false;
    bool clientGone_ = false;
    // The client's end of stream has been read: no read may wait for more (the reactor
    // would not report the end a second time).
    bool clientHalfClosed_ = false;
};

} // namespace platform

#include "platform/http/HttpServerSession.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/span.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

HttpServer::Session::Session(std::shared_ptr<HttpServer> server, tcp::socket socket)
    : server_(std::move(server))
    , stream_(std::move(socket))
    // What is read ahead of the parser is a header's worth: an unfinished header, chunk
    // line or trailer, or the pipelined requests behind the one being answered, never more.
    , buffer_(server_->options_.headerLimit)
    , wake_(stream_.get_executor())
{
}

void HttpServer::Session::close()
{
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void HttpServer::Session::closeIfWaiting()
{
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
        if (self->waitingSince_.load() != 0)
            self->closeNow();
    });
}

void HttpServer::Session::closeNow()
{
    closed_ = true;
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    wake_.cancel();
}

void HttpServer::Session::shutdown()
{
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

namespace {

constexpr auto firstRequestGrace = std::chrono::milliseconds(20);

std::optional<unsigned> statusForReadError(const boost::system::error_code& ec, bool headerDone)
{
    if (ec == http::error::header_limit)
        return 431;
    if (ec == http::error::body_limit)
        return 413;
    // The read buffer holds a header's worth: in the header that is a header too large; in
    // the body only a chunk line or a trailer longer than a header line can fill it.
    if (ec == http::error::buffer_overflow)
        return headerDone ? 400 : 431;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return 400;
    return std::nullopt;
}

// The handler as a task of its own. It holds the route table, and with it the handler
// object, for as long as it runs: a timed-out handler may outlive its connection's wait.
template <typename Routes>
awaitable<HttpResponse> callHandler(
    std::shared_ptr<const Routes> /* routes: kept alive */, const HttpHandler* handler, HttpRequest request)
{
    co_return co_await (*handler)(std::move(request));
}

} // namespace

bool HttpServer::Session::refuseForeignHost(const http::request_parser<http::string_body>& parser)
{
    const auto& message = parser.get();
    const auto port = server_->boundPort();
    const auto quoted = [](std::string_view text) { return '"' + peerText(text) + '"'; };
    const auto host = message.find(http::field::host);
    const bool single = host != message.end() && message.count(http::field::host) == 1;
    if (!single || !isOwnLoopbackHost(host->value(), port)) {
        logRefusedHost(host == message.end() ? std::string("(none)") : quoted(host->value()));
        return true;
    }
    // A target in absolute form names the server itself, and that name counts, not Host's.
    if (auto authority = requestAuthority(message.target()); authority && !isOwnLoopbackHost(*authority, port)) {
        logRefusedHost(quoted(*authority));
        return true;
    }
    return false;
}

void HttpServer::Session::logRefusedHost(std::string_view shown)
{
    server_->options_.logger->line("⚠️ Request refused: Host " + std::string(shown) + " is not this server");
}

namespace {

// Whether the request's transfer codings are ones this server can read: none, or "chunked"
// alone. Any other would leave the body's end unknown, and its bytes would be read as the
// next request.
bool hasOnlyKnownTransferCoding(const http::request_parser<http::string_body>& parser)
{
    const auto& message = parser.get();
    std::size_t codings = 0;
    bool known = true;
    auto [field, end] = message.equal_range(http::field::transfer_encoding);
    for (; field != end; ++field) {
        std::size_t inField = 0;
        for (const auto& coding : http::token_list(field->value())) {
            ++inField;
            known = known && beast::iequals(coding, "chunked");
        }
        known = known && inField > 0; // an empty list names no coding this server knows
        codings += inField;
    }
    return known && codings <= 1;
}

} // namespace

awaitable<void> HttpServer::Session::run()
{
    auto self = shared_from_this();
    const auto& options = server_->options_;
    bool firstRequest = true;
    for (;;) {
        // Each chunk line is bounded by the read buffer; the extensions of all of a request's
        // chunks together count as one more header, so that many short chunks cannot carry
        // more of them than one long line.
        std::size_t extensionBytes = 0;
        auto countExtensions = [&extensionBytes, limit = options.headerLimit](
                                   std::uint64_t, beast::string_view extensions, boost::system::error_code& ec) {
            extensionBytes += extensions.size();
            if (extensionBytes > limit)
                ec = http::error::bad_chunk_extension;
        };
        http::request_parser<http::string_body> parser;
        parser.header_limit(std::uint32_t(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
        parser.body_limit(options.bodyLimit);
        parser.on_chunk_header(countExtensions);
        // The header must come within its own limit, the whole request within the request
        // limit; the wait for a kept-alive connection's next request counts as header time.
        const auto began = Clock::now();
        // A connection just taken in has its first request on the way (an ordinary client
        // sends it with the connect): it counts as waiting only a moment later, so that making
        // room at the full server does not close it for the next one at the door.
        const auto waitingFrom = firstRequest ? began + firstRequestGrace : began;
        firstRequest = false;
        waitingSince_ = std::max<Clock::rep>(waitingFrom.time_since_epoch().count(), 1);
        stream_.expires_after(std::min(options.headerTimeout, options.requestTimeout));
        auto [headerError, headerBytes]
            = co_await http::async_read_header(stream_, buffer_, parser, asio::as_tuple(use_awaitable));
        if (closed_)
            co_return;
        if (!headerError && refuseForeignHost(parser)) {
            waitingSince_ = 0;
            co_await write(HttpResponse::make(403), false, false);
            shutdown();
            co_return;
        }
        if (!headerError && !hasOnlyKnownTransferCoding(parser)) {
            waitingSince_ = 0;
            co_await write(HttpResponse::make(501), false, false);
            shutdown();
            co_return;
        }
        // A connection still sending its body waits for a request as much as one still
        // sending its header: at the connection limit it may be closed to make room.
        boost::system::error_code readError = headerError;
        if (!readError && !parser.is_done()) {
            stream_.expires_at(began + options.requestTimeout);
            auto [bodyError, bodyBytes]
                = co_await http::async_read(stream_, buffer_, parser, asio::as_tuple(use_awaitable));
            readError = bodyError;
            if (closed_)
                co_return;
        }
        waitingSince_ = 0;
        if (readError) {
            if (auto status = statusForReadError(readError, parser.is_header_done()); status && parser.got_some())
                co_await write(HttpResponse::make(*status), false, false);
            shutdown();
            co_return;
        }
        auto& message = parser.get();
        const bool keepAlive = message.keep_alive();
        const bool headOnly = message.method() == http::verb::head;
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = requestPath(request.target);
        request.body = std::move(message.body());

        auto routes = server_->routes_.load();
        const HttpHandler* handler = nullptr;
        for (const auto& route : *routes) {
            if (routeMatches(route.path, request.path)) {
                handler = &route.handler;
                break;
            }
        }
        // No co_await in a conditional expression (ARCHITECTURE.md, coroutine rule 2).
        HttpResponse response = HttpResponse::make(404);
        if (handler)
            response = co_await answer(std::move(request), *handler, std::move(routes));
        if (closed_)
            co_return;
        co_await write(response, keepAlive, headOnly);
        // After a half-close only requests already received are answered.
        if (closed_ || !keepAlive || (clientHalfClosed_ && buffer_.size() == 0)) {
            shutdown();
            co_return;
        }
    }
}

// While a handler runs, the connection is read on: a client that resets has gone, and its
// handler is cancelled at once. A clean end of the stream is a client that has sent all it
// will send (a half-close, as `nc -N` or `curl` with a request piped in do): it still gets
// its answer. Bytes of a pipelined next request are kept.
void HttpServer::Session::watchClient()
{
    if (closed_ || handlerDone_ || watchEnded_ || clientHalfClosed_ || buffer_.size() >= buffer_.max_size())
        return;
    watching_ = true;
    stream_.socket().async_read_some(buffer_.prepare(std::min<std::size_t>(2048, buffer_.max_size() - buffer_.size())),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t bytes) {
            self->watching_ = false;
            if (!ec) {
                self->buffer_.commit(bytes);
                self->watchClient();
            } else if (ec == asio::error::eof) {
                // Nothing more will come, but the answer (and those of requests already
                // received) still goes out.
                self->watchEnded_ = true;
                self->clientHalfClosed_ = true;
            } else if (ec != asio::error::operation_aborted) {
                self->clientGone_ = true;
            }
            if (!self->watching_)
                self->wake_.cancel();
        });
}

awaitable<void> HttpServer::Session::stopWatchingClient()
{
    watchEnded_ = true;
    if (!watching_)
        co_return;
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
    while (watching_) {
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(use_awaitable));
    }
}

awaitable<HttpResponse> HttpServer::Session::answer(
    HttpRequest request, const HttpHandler& handler, std::shared_ptr<const Routes> routes)
{
    // The handler runs as a task of its own on this strand; the connection waits for it at
    // most the request time-out and then answers 500, cancelling the task, however long it
    // goes on.
    const auto number = ++requestNumber_;
    handlerDone_ = false;
    handlerResponse_.reset();
    clientGone_ = false;
    watchEnded_ = false;
    request.cancellation = cancellation_;
    auto signal = handlerSignal_;
    asio::co_spawn(stream_.get_executor(), callHandler(std::move(routes), &handler, std::move(request)),
        asio::bind_cancellation_slot(signal->slot(),
            [self = shared_from_this(), number, signal](std::exception_ptr error, HttpResponse response) {
                if (self->requestNumber_ != number)
                    return;
                self->handlerDone_ = true;
                // Only whether it failed is kept: the exception object stays here.
                if (!error)
                    self->handlerResponse_ = std::move(response);
                self->wake_.cancel();
            }));

    watchClient();
    const auto deadline = Clock::now() + server_->options_.requestTimeout;
    bool timedOut = false;
    while (!handlerDone_ && !clientGone_ && !closed_ && !timedOut) {
        wake_.expires_at(deadline);
        auto [ec] = co_await wake_.async_wait(asio::as_tuple(use_awaitable));
        timedOut = !ec;
    }
    co_await stopWatchingClient();

    if (handlerDone_) {
        if (!handlerResponse_)
            co_return HttpResponse::make(500);
        co_return std::move(*handlerResponse_);
    }
    // Given up: the handler is told at once, and this connection goes on without it.
    cancellation_->cancel();
    signal->emit(asio::cancellation_type::terminal);
    cancellation_ = std::make_shared<HttpRequestCancellation>();
    handlerSignal_ = std::make_shared<ForwardedCancellation>(stream_.get_executor());
    if (clientGone_)
        closeNow();
    co_return HttpResponse::make(500);
}

awaitable<void> HttpServer::Session::write(const HttpResponse& response, bool keepAlive, bool headOnly)
{
    http::response<http::span_body<const char>> message { http::status(response.status), 11 };
    for (const auto& [name, value] : response.headers)
        message.set(name, value);
    message.keep_alive(keepAlive);
    const auto bytes = response.bytes();
    message.content_length(bytes.size());
    if (!headOnly)
        message.body() = beast::span<const char>(bytes.data(), bytes.size());
    stream_.expires_after(server_->options_.requestTimeout);
    // While the answer goes out the connection waits for its client as much as while the
    // request comes in: one whose client does not read (a pipeline never taken) may be closed
    // to make room. An answer to a client that reads is out at once, and a wait that began
    // just now is the last to be chosen.
    waitingSince_ = std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1);
    auto [writeError, written] = co_await http::async_write(stream_, message, asio::as_tuple(use_awaitable));
    waitingSince_ = 0;
    if (writeError)
        closed_ = true;
}

} // namespace platform

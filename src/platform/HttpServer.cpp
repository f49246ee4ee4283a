/*
 * Serves HTTP/1.1 over Boost.Beast. `run` opens one dual-stack listener on the server's strand,
 * then accepts connections, each onto a strand of its own, as a `Session` that reads keep-alive
 * requests, runs each route's handler as a task on the general pool and writes the answer. `State`
 * holds the listener, the sessions (by weak reference) and the timers of `waitUntilListening`
 * callers; all of it except `boundPort` is touched on that one strand. `stop`, a cancelled `run`
 * or a listener failure closes the listener and every connection at once.
 */
#include "platform/HttpServer.h"

#include "platform/Task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>

namespace platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// The text is the operation, ": " and the code's message; the code itself is kept for callers that
// test it.
HttpServerError::HttpServerError(std::string operation, boost::system::error_code code)
    : std::runtime_error(operation + ": " + code.message())
    , code_(code)
{
}

struct HttpServer::State {
    explicit State(asio::any_io_executor generalExecutor)
        : general(std::move(generalExecutor))
        , strand(asio::make_strand(general))
        , acceptor(strand)
    {
    }
    // Everything below is touched on `strand` only, except boundPort.
    asio::any_io_executor general;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    bool runStarted = false;
    bool listening = false;
    bool stopped = false;
    // Atomic because `boundPort()` reads it from any thread; it stays 0 until the listener is
    // bound.
    std::atomic<std::uint16_t> boundPort { 0 };
    // Timers of `waitUntilListening` callers; cancelling one ends that wait early, and the waiter
    // then checks `listening` itself.
    std::vector<std::shared_ptr<asio::steady_timer>> listenWaiters;
    // Weak, so the map never keeps a connection alive: the session's task owns it. Ids come from
    // `nextSessionId` and are erased when the task ends.
    std::map<std::uint64_t, std::weak_ptr<Session>> sessions;
    std::uint64_t nextSessionId = 0;

    void wakeListenWaiters()
    {
        for (auto& timer : listenWaiters)
            timer->cancel();
    }
    // No grace: the listener and every open connection go at once.
    void closeAll();
};

// One connection: reads requests one after another (keep-alive), hands each to its route's
// handler on the pool and writes the answer. Runs on its own strand.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<HttpServer> server, tcp::socket socket)
        : server_(std::move(server))
        , stream_(std::move(socket))
    {
    }

    awaitable<void> run();

    asio::any_io_executor executor() { return stream_.get_executor(); }

    // The connection's task: owns the session from the moment it is created, not only once
    // it first runs (that happens later, on the session's own strand).
    static awaitable<void> serve(std::shared_ptr<Session> session) { co_await session->run(); }

    // From any thread: drops the connection at once.
    void close()
    {
        // Posted to the session's strand so it does not race with `run`; the captured `self` keeps
        // the session alive until then. `closed_` is set before the aborted read or write resumes
        // `run`, and cancelling the pending timer ends a wait for a handler.
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->closed_ = true;
            boost::system::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            self->stream_.socket().close(ignored);
            if (self->pending_)
                self->pending_->timer.cancel();
        });
    }

private:
    // Shared by the connection's wait and the handler's completion, both on the session's strand.
    // `finished` is set only by the completion; `response` stays empty when the handler threw.
    struct Pending {
        explicit Pending(asio::any_io_executor executor)
            : timer(std::move(executor))
        {
        }
        asio::steady_timer timer;
        bool finished = false;
        std::optional<HttpResponse> response;
    };

    awaitable<HttpResponse> answer(HttpRequest request);
    awaitable<void> write(HttpResponse response, bool keepAlive, bool headOnly);
    // Half-closes the sending side only, telling the peer no more data follows.
    void shutdown()
    {
        boost::system::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    std::shared_ptr<HttpServer> server_;
    beast::tcp_stream stream_;
    std::shared_ptr<Pending> pending_;
    bool closed_ = false;
};

// Closing the acceptor aborts a waiting accept. The map is cleared here, so a later erase by id
// finds nothing and does nothing.
void HttpServer::State::closeAll()
{
    boost::system::error_code ignored;
    acceptor.close(ignored);
    listening = false;
    for (auto& [id, weakSession] : sessions)
        if (auto session = weakSession.lock())
            session->close();
    sessions.clear();
}

namespace {

// A status to send before closing after a failed read, or nullopt to close silently. For example,
// headers beyond `headerLimit` give 431 and an oversized body 413; a peer closing between requests
// gives nullopt, as do time-outs and socket errors. Any other Beast HTTP parse error gives 400.
std::optional<unsigned> statusForReadError(const boost::system::error_code& ec)
{
    if (ec == http::error::header_limit)
        return 431;
    if (ec == http::error::body_limit || ec == http::error::buffer_overflow)
        return 413;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return 400;
    return std::nullopt;
}

// Copies every header field in order, so a repeated name stays as separate entries.
HttpRequest makeRequest(const http::request<http::string_body>& message)
{
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = requestPath(request.target);
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    return request;
}

} // namespace

awaitable<void> HttpServer::Session::run()
{
    auto self = shared_from_this();
    const auto& options = server_->options_;
    // Outside the loop: bytes read past one request, from a pipelining client, stay for the next
    // parser.
    beast::flat_buffer buffer;
    for (;;) {
        // A fresh parser for each request, since one parser takes one message.
        http::request_parser<http::string_body> parser;
        // `header_limit` takes 32 bits, so a larger limit is clamped; for example, SIZE_MAX
        // becomes UINT32_MAX.
        parser.header_limit(std::uint32_t(std::min<std::size_t>(options.headerLimit, UINT32_MAX)));
        parser.body_limit(options.bodyLimit);
        // The whole request, headers and body, must arrive within the time-out.
        stream_.expires_after(options.requestTimeout);
        auto [readError, bytes] = co_await http::async_read(stream_, buffer, parser, asio::as_tuple(use_awaitable));
        // `close()` may have run while the read waited; the socket is gone then, so nothing more
        // is written.
        if (closed_)
            co_return;
        if (readError) {
            // An error answer goes only to a request that had begun; a connection that sent
            // nothing, such as an idle keep-alive that timed out, is closed without one.
            if (auto status = statusForReadError(readError); status && parser.got_some())
                co_await write(HttpResponse::make(*status), false, false);
            shutdown();
            co_return;
        }
        const auto& message = parser.get();
        bool keepAlive = message.keep_alive();
        bool headOnly = message.method() == http::verb::head;
        auto response = co_await answer(makeRequest(message));
        if (closed_)
            co_return;
        co_await write(std::move(response), keepAlive, headOnly);
        // `write` sets `closed_` when writing fails.
        if (closed_ || !keepAlive) {
            shutdown();
            co_return;
        }
    }
}

awaitable<void> HttpServer::Session::write(HttpResponse response, bool keepAlive, bool headOnly)
{
    // Version 11 is HTTP/1.1. `set` replaces a field of the same name, so of repeated response
    // headers the last one stays.
    http::response<http::string_body> message { http::status(response.status), 11 };
    for (auto& [name, value] : response.headers)
        message.set(name, value);
    message.keep_alive(keepAlive);
    // Set from the full body before a HEAD answer drops it, so HEAD reports the length GET would
    // send.
    message.content_length(response.body.size());
    if (!headOnly)
        message.body() = std::move(response.body);
    // The write is bounded by the same time-out; on expiry the stream fails the write.
    stream_.expires_after(server_->options_.requestTimeout);
    auto [writeError, bytes] = co_await http::async_write(stream_, message, asio::as_tuple(use_awaitable));
    if (writeError)
        closed_ = true;
}

awaitable<HttpResponse> HttpServer::Session::answer(HttpRequest request)
{
    // Without a matching route it answers 404 and no handler runs.
    auto handler = server_->findHandler(request.path);
    if (!handler)
        co_return HttpResponse::make(404);

    // The handler runs as its own task on the pool; the connection waits for it at most the
    // request time-out and then answers 500, cancelling the task, however long it goes on.
    auto pending = std::make_shared<Pending>(stream_.get_executor());
    pending->timer.expires_after(server_->options_.requestTimeout);
    // A fresh strand on the general pool, so a handler never holds up the connection's strand or
    // another request.
    auto handlerStrand = asio::any_io_executor(asio::make_strand(server_->state_->general));
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The handler and request are taken by value so they live in the coroutine frame for the whole
    // call.
    auto call = [](HttpHandler h, HttpRequest r) -> awaitable<HttpResponse> { co_return co_await h(std::move(r)); };
    asio::co_spawn(handlerStrand, call(std::move(handler), std::move(request)),
        asio::bind_cancellation_slot(signal->slot(),
            [pending, signal, sessionExecutor = stream_.get_executor()](
                std::exception_ptr error, HttpResponse response) mutable {
                // Only whether it failed travels on: the exception object stays on its thread.
                asio::post(sessionExecutor, [pending, failed = bool(error), response = std::move(response)]() mutable {
                    pending->finished = true;
                    if (!failed)
                        pending->response = std::move(response);
                    pending->timer.cancel();
                });
            }));
    // Published so that `close()` can cancel the wait.
    pending_ = pending;
    // Ends on expiry, on the handler's completion or on `close()`; the error is not needed, since
    // `finished` tells which.
    co_await pending->timer.async_wait(asio::as_tuple(use_awaitable));
    pending_.reset();
    if (!pending->finished) {
        // The signal is emitted on the handler's own strand, where its task runs, not on this
        // session's strand.
        asio::post(handlerStrand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        co_return HttpResponse::make(500);
    }
    // The handler threw: 500.
    if (!pending->response)
        co_return HttpResponse::make(500);
    co_return std::move(*pending->response);
}

std::shared_ptr<HttpServer> HttpServer::create(asio::any_io_executor general, std::uint16_t port, Options options)
{
    // Always built into a shared_ptr, because its coroutines and sessions call `shared_from_this`.
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(general), port, options));
}

HttpServer::HttpServer(asio::any_io_executor general, std::uint16_t port, Options options)
    : port_(port)
    , options_(options)
    , state_(std::make_unique<State>(std::move(general)))
{
}

HttpServer::~HttpServer() = default;

// After listening this is the port actually bound, so a requested port of 0 shows the one the
// system chose.
std::uint16_t HttpServer::boundPort() const noexcept { return state_->boundPort.load(); }

// The public coroutines take their strong reference when they are called, not when they
// first run: the caller may let go of the object in between.
awaitable<void> HttpServer::addRoute(std::string path, HttpHandler handler)
{
    // Invoked at once, so `shared_from_this` is taken now and the arguments are copied into the
    // coroutine frame.
    return [](std::shared_ptr<HttpServer> self, std::string path, HttpHandler handler) -> awaitable<void> {
        // Named, not a temporary inside the co_await: g++ 12 mishandles capturing lambda
        // temporaries in a co_await expression (their captures are copied bitwise).
        auto add = [self, path = std::move(path), handler = std::move(handler)]() mutable {
            // A mutex as well as the strand, because `findHandler` runs on the session strands.
            std::lock_guard lock(self->routesMutex_);
            self->routes_.push_back({ std::move(path), std::move(handler) });
        };
        co_await runOn(self->state_->strand, std::move(add));
    }(shared_from_this(), std::move(path), std::move(handler));
}

// Routes are tried in the order they were added; the first match wins, and an empty handler means
// none matched.
HttpHandler HttpServer::findHandler(std::string_view path) const
{
    std::lock_guard lock(routesMutex_);
    for (const auto& route : routes_)
        if (routeMatches(route.path, path))
            return route.handler;
    return {};
}

awaitable<void> HttpServer::run()
{
    return [](std::shared_ptr<HttpServer> self) -> awaitable<void> {
        auto outcome = co_await runOn(self->state_->strand, self->acceptLoop());
        // An empty operation marks cancellation, rethrown as plain `operation_aborted`; any other
        // failure names its operation, for example a second `run` gives "run" with
        // `already_started`.
        if (outcome.code && outcome.operation.empty())
            throw boost::system::system_error(outcome.code);
        if (outcome.code)
            throw HttpServerError(outcome.operation, outcome.code);
    }(shared_from_this());
}

namespace {

// Failures of one accepted connection or a passing shortage: the listener itself is fine.
bool isTransientAcceptError(const boost::system::error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::try_again
        || ec == asio::error::would_block || ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space
        || ec == asio::error::no_memory || ec == boost::system::error_code(ENFILE, boost::system::system_category())
        || ec == boost::system::error_code(EPROTO, boost::system::system_category());
}

} // namespace

awaitable<HttpServer::ListenerOutcome> HttpServer::acceptLoop()
{
    auto self = shared_from_this();
    auto& state = *state_;
    // Only the first call listens; a `stop` that came before it makes `run` end without opening
    // anything.
    if (state.runStarted)
        co_return ListenerOutcome { "run", asio::error::already_started };
    state.runStarted = true;
    if (state.stopped)
        co_return ListenerOutcome {};

    boost::system::error_code ec;
    // Any setup or accept failure closes the listener and all connections before reporting.
    auto failed = [&](const char* operation) {
        state.closeAll();
        return ListenerOutcome { operation, ec };
    };
    // An IPv6 socket with `v6_only` cleared takes both families.
    state.acceptor.open(tcp::v6(), ec);
    if (ec)
        co_return failed("open");
    state.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec)
        co_return failed("set SO_REUSEADDR");
    // IPv4 clients (127.0.0.1 included) arrive on this socket as mapped addresses.
    state.acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec)
        co_return failed("clear IPV6_V6ONLY");
    state.acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port_), ec);
    if (ec)
        co_return failed("bind");
    state.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        co_return failed("listen");
    state.boundPort = state.acceptor.local_endpoint(ec).port();
    state.listening = true;
    // `listening` is set first, so every woken waiter sees it.
    state.wakeListenWaiters();

    for (;;) {
        auto [acceptError, socket]
            = co_await state.acceptor.async_accept(asio::make_strand(state.general), asio::as_tuple(use_awaitable));
        // `stop()` closes the acceptor, which aborts the accept; checking the flag first makes
        // that a clean end with no error.
        if (state.stopped)
            co_return ListenerOutcome {};
        if (acceptError) {
            // An abort while the awaiting task is cancelled ends the server like `stop` and
            // reports the code with no operation, which `run` throws as `system_error`.
            if (acceptError == asio::error::operation_aborted && co_await isCancelled()) {
                state.stopped = true;
                state.closeAll();
                co_return ListenerOutcome { {}, acceptError };
            }
            if (isTransientAcceptError(acceptError)) {
                // A 50 ms pause so that, for example, running out of descriptors does not spin the
                // loop.
                asio::steady_timer pause(state.strand, std::chrono::milliseconds(50));
                co_await pause.async_wait(asio::as_tuple(use_awaitable));
                continue;
            }
            ec = acceptError;
            co_return failed("accept");
        }
        auto session = std::make_shared<Session>(self, std::move(socket));
        auto id = state.nextSessionId++;
        state.sessions[id] = session;
        // The completion posts to the server's strand because the map is touched only there; the
        // captured `self` keeps the server alive until the session ends.
        asio::co_spawn(session->executor(), Session::serve(session), [self, id](std::exception_ptr) {
            asio::post(self->state_->strand, [self, id] { self->state_->sessions.erase(id); });
        });
    }
}

awaitable<void> HttpServer::waitUntilListening(std::chrono::milliseconds timeout)
{
    // On the strand: no error once listening, else the time-out or the cancellation.
    auto wait = [](std::shared_ptr<HttpServer> server,
                    std::chrono::milliseconds limit) -> awaitable<boost::system::error_code> {
        auto& state = *server->state_;
        if (state.listening)
            co_return boost::system::error_code {};
        auto timer = std::make_shared<asio::steady_timer>(state.strand, limit);
        state.listenWaiters.push_back(timer);
        // Woken early by `wakeListenWaiters`, else by the time limit; the timer is then removed
        // from the waiters.
        co_await timer->async_wait(asio::as_tuple(use_awaitable));
        std::erase(state.listenWaiters, timer);
        if (state.listening)
            co_return boost::system::error_code {};
        // Not listening: a cancelled caller gets `operation_aborted`, thrown as plain
        // `system_error`; otherwise it gets `timed_out`, thrown as `HttpServerError`.
        if (co_await isCancelled())
            co_return asio::error::operation_aborted;
        co_return asio::error::timed_out;
    };
    return [](std::shared_ptr<HttpServer> self, auto wait, std::chrono::milliseconds limit) -> awaitable<void> {
        auto code = co_await runOn(self->state_->strand, wait(self, limit));
        if (code == asio::error::operation_aborted)
            throw boost::system::system_error(code);
        if (code)
            throw HttpServerError("wait for the listener", code);
    }(shared_from_this(), wait, timeout);
}

awaitable<void> HttpServer::stop()
{
    // `stopped` is set before `closeAll` so the aborted accept ends the loop without error and a
    // later `run` opens nothing.
    auto close = [self = shared_from_this()] {
        self->state_->stopped = true;
        self->state_->closeAll();
    };
    return runOn(state_->strand, std::move(close));
}

} // namespace platform

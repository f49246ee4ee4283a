#pragma once

// A plain HTTP/1.1 client for the tests: each call runs on its own thread with its own
// io_context and a deadline, so the test thread stays free to run the main executor.

#include "support/TestRuntime.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ClientResponse {
    unsigned status = 0;
    std::string reason;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    std::string error; // set when no response arrived

    std::optional<std::string> header(const std::string& lowerName) const
    {
        auto it = headers.find(lowerName);
        if (it == headers.end())
            return std::nullopt;
        return it->second;
    }
};

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";
    std::string body;
    std::string host = "127.0.0.1"; // where to connect
    // The Host header; empty: the address connected to and the port, as a browser sends.
    std::string hostHeader;
};

inline ClientRequest get(std::string target, std::string host = "127.0.0.1")
{
    return { "GET", std::move(target), {}, std::move(host), {} };
}
inline ClientRequest request(std::string method, std::string target, std::string body = {})
{
    return { std::move(method), std::move(target), std::move(body), "127.0.0.1", {} };
}

inline ClientResponse failed(std::string error)
{
    ClientResponse response;
    response.error = std::move(error);
    return response;
}

namespace detail {

inline std::string lowered(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

inline ClientResponse toResponse(const boost::beast::http::response<boost::beast::http::string_body>& message)
{
    ClientResponse response;
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    for (const auto& field : message)
        response.headers[lowered(std::string(field.name_string()))] = std::string(field.value());
    response.body = message.body();
    return response;
}

} // namespace detail

// Sends the requests one after another over ONE connection (keep-alive) and returns the
// answers; stops at the first failure, whose text goes into that answer's `error`.
inline std::vector<ClientResponse> exchangeBlocking(std::uint16_t port, std::vector<ClientRequest> requests,
    std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    std::vector<ClientResponse> answers;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    boost::system::error_code ec;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address(requests.front().host), port);
    stream.async_connect(endpoint, [&](boost::system::error_code e) { ec = e; });
    io.run();
    if (ec) {
        answers.push_back(failed("connect: " + ec.message()));
        return answers;
    }
    beast::flat_buffer buffer;
    for (const auto& request : requests) {
        http::request<http::string_body> message;
        message.method_string(request.method);
        message.target(request.target);
        message.version(11);
        const bool v6 = request.host.find(':') != std::string::npos;
        message.set(http::field::host,
            !request.hostHeader.empty() ? request.hostHeader
                                        : (v6 ? "[" + request.host + "]" : request.host) + ":" + std::to_string(port));
        message.body() = request.body;
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
            message.prepare_payload();
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        if (request.method == "HEAD")
            parser.skip(true);
        stream.expires_after(timeout);
        io.restart();
        http::async_write(stream, message, [&](boost::system::error_code e, std::size_t) {
            if (e) {
                ec = e;
                return;
            }
            http::async_read(stream, buffer, parser, [&](boost::system::error_code e2, std::size_t) { ec = e2; });
        });
        io.run();
        if (ec) {
            answers.push_back(failed(ec.message()));
            return answers;
        }
        answers.push_back(detail::toResponse(parser.get()));
    }
    return answers;
}

inline ClientResponse fetchBlocking(std::uint16_t port, ClientRequest request)
{
    return exchangeBlocking(port, { std::move(request) }).front();
}

// What a raw exchange got back, and whether the server ended the connection (rather than
// the client's deadline).
struct RawExchange {
    std::string received;
    bool closedByServer = false;
};

// Sends raw bytes, then reads until the server closes or the deadline passes. With
// `halfClose`, the client ends its sending side once the bytes are out, as `nc -N` does.
// `onReceived` sees all that has come back so far after each read.
inline RawExchange rawExchange(std::uint16_t port, std::string bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), bool halfClose = false,
    const std::function<void(const std::string&)>& onReceived = {})
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    RawExchange result;
    std::array<char, 4096> chunk {};
    std::function<void()> readMore = [&] {
        stream.async_read_some(asio::buffer(chunk), [&](boost::system::error_code e, std::size_t n) {
            result.received.append(chunk.data(), n);
            if (n > 0 && onReceived)
                onReceived(result.received);
            if (!e)
                readMore();
            else
                result.closedByServer = e == asio::error::eof;
        });
    };
    stream.async_connect({ asio::ip::make_address("127.0.0.1"), port }, [&](boost::system::error_code e) {
        if (e)
            return;
        asio::async_write(stream, asio::buffer(bytes), [&](boost::system::error_code, std::size_t) {
            boost::system::error_code ignored;
            if (halfClose)
                stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            readMore();
        });
    });
    io.run();
    return result;
}

// What came back of a raw exchange (possibly nothing).
inline std::string rawExchangeBlocking(std::uint16_t port, std::string bytes,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), bool halfClose = false)
{
    return rawExchange(port, std::move(bytes), timeout, halfClose).received;
}

// Runs a blocking client call on its own thread while the test thread keeps the main
// executor going, and returns its result.
template <typename F>
auto whileRunning(TestRuntime& runtime, F call, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto future = std::async(std::launch::async, std::move(call));
    runtime.runUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
    return future.get();
}

// Breaks the listening socket of `port` in this process from outside the server object, the
// way a failing network stack would: later accepts fail.
inline bool breakListenerOf(std::uint16_t port)
{
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flagLength = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            continue;
        std::uint16_t boundPort = 0;
        if (address.ss_family == AF_INET6)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        else if (address.ss_family == AF_INET)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        else
            continue;
        if (boundPort != port || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) != 0
            || !listening)
            continue;
        found = ::shutdown(fd, SHUT_RDWR) == 0 || found;
    }
    return found;
}

// An IPv4 address of this machine on a network interface (not the loopback), if it has one.
inline std::optional<std::string> firstNonLoopbackAddress()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (auto* entry = all; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        auto& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if (::inet_ntop(AF_INET, &address, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(all);
    return found;
}

} // namespace testsupport

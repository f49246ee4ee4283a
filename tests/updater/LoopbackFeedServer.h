/*
 * Runs an io_context on its own thread: the constructor binds an acceptor to a free loopback port,
 * spawns the accept coroutine and starts the thread, and the destructor stops the context and
 * joins. Each accepted socket gets its own serve coroutine, which reads the request head, counts
 * it, copies the current Answer under the mutex and writes it out. Tests may call answer() from
 * their thread at any time; a new answer reaches only requests whose head is read afterwards.
 */
#pragma once

// A tiny HTTP/1.1 server on 127.0.0.1 that serves one scripted answer to every request, for
// feeding the updater real HTTP over loopback: whole answers, answers that trickle out one
// byte at a time, and answers without a Content-Length.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackFeedServer {
public:
    // Copied whole for each request, so one answer can be served to many connections.
    struct Answer {
        int status = 200;
        std::string body;
        bool withContentLength = true;
        std::chrono::milliseconds byteDelay { 0 }; // > 0: the body trickles out one byte per delay
    };

    // Port 0 lets the system pick a free port, read back into port_; this works because acceptor_
    // is declared, and so built, before port_.
    LoopbackFeedServer()
        : acceptor_(context_, { boost::asio::ip::make_address("127.0.0.1"), 0 })
        , port_(acceptor_.local_endpoint().port())
    {
        boost::asio::co_spawn(context_, acceptLoop(), boost::asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    // stop() makes run() return even with the accept loop and slow answers still pending, so the
    // join does not wait for them.
    ~LoopbackFeedServer()
    {
        context_.stop();
        thread_.join();
    }

    void answer(Answer a)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    std::string url(const std::string& path = "/appcast.xml") const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Atomic because serve increments it on the server thread while tests read it on theirs.
    int requests() const { return requests_.load(); }
    std::uint16_t port() const { return port_; }

private:
    using tcp = boost::asio::ip::tcp;

    // Each connection runs in its own coroutine, so a trickling answer does not hold up the next
    // accept.
    boost::asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(context_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(tcp::socket socket)
    {
        namespace asio = boost::asio;
        try {
            asio::streambuf request;
            // Only the head up to the blank line is read; a request body, if any, is ignored.
            co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::use_awaitable);
            // Counted before anything is written, so a test can wait on requests() while a slow
            // body is still going out.
            ++requests_;
            Answer a;
            {
                std::lock_guard lock(mutex_);
                // Copied under the lock so a concurrent answer() cannot change the body while it
                // is written.
                a = answer_;
            }
            std::string head
                = "HTTP/1.1 " + std::to_string(a.status) + " Scripted\r\nContent-Type: application/xml\r\n";
            // Without this header the client can find the end only when the connection closes,
            // which the shutdown below provides.
            if (a.withContentLength)
                head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
            head += "Connection: close\r\n\r\n";
            co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
            if (a.byteDelay.count() == 0) {
                co_await asio::async_write(socket, asio::buffer(a.body), asio::use_awaitable);
            } else {
                asio::steady_timer timer(context_);
                for (char c : a.body) {
                    co_await asio::async_write(socket, asio::buffer(&c, 1), asio::use_awaitable);
                    timer.expires_after(a.byteDelay);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }
            // Half-closes the sending side so the client sees end of stream.
            socket.shutdown(tcp::socket::shutdown_send);
        } catch (const std::exception&) {
            // the client went away; nothing to clean up beyond the socket
        }
    }

    // Declared first because the acceptor and every timer and socket are built on it.
    boost::asio::io_context context_;
    tcp::acceptor acceptor_;
    unsigned short port_;
    std::thread thread_;
    std::mutex mutex_;
    Answer answer_;
    std::atomic<int> requests_ { 0 };
};

} // namespace testsupport

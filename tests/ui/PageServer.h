/*
 * Runs one io_context on its own thread: the constructor arms an accept, and each accepted
 * connection becomes a shared Session that reads the request head, counts its path and either
 * writes a canned reply or is parked in held_. Every handler runs on that thread. Only the request
 * counts are shared with the test thread, under the mutex.
 */
#pragma once

// A tiny HTTP server on loopback for web-view tests: serves fixed pages by path, and never
// answers paths that start with "/slow". Counts the requests per path.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uitest {

class PageServer {
public:
    explicit PageServer(std::map<std::string, std::string> pages)
        : pages_(std::move(pages))
        , acceptor_(io_, { boost::asio::ip::make_address("127.0.0.1"), 0 })
    {
        // Arming the accept before starting the thread gives run() work, so it blocks instead of
        // returning at once.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PageServer()
    {
        // stop() makes run() return and drops pending handlers, so join() cannot hang on a held
        // connection.
        io_.stop();
        thread_.join();
    }

    std::string url(const std::string& path) const
    {
        // Binding to port 0 let the system choose a free port; this reads back the one chosen.
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    int requests(const std::string& path) const
    {
        // counts_ is written on the server thread while tests read it here.
        std::lock_guard lock(mutex_);
        auto found = counts_.find(path);
        return found == counts_.end() ? 0 : found->second;
    }

private:
    struct Session {
        explicit Session(boost::asio::ip::tcp::socket s)
            : socket(std::move(s))
        {
        }
        boost::asio::ip::tcp::socket socket;
        boost::asio::streambuf buffer;
        std::string response;
    };

    void accept()
    {
        acceptor_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket socket) {
            if (ec)
                return;
            // Each handler captures the shared_ptr, keeping socket and buffer alive until the last
            // operation completes.
            auto session = std::make_shared<Session>(std::move(socket));
            boost::asio::async_read_until(session->socket, session->buffer, "\r\n\r\n",
                [this, session](boost::system::error_code ec, std::size_t) {
                    if (!ec)
                        answer(session);
                });
            // Re-arming keeps accepting; an accept error ends the loop.
            accept();
        });
    }

    void answer(const std::shared_ptr<Session>& session)
    {
        std::istream in(&session->buffer);
        std::string method, target;
        in >> method >> target;
        // The query is dropped, so "/a?x=1" counts as "/a".
        std::string path = target.substr(0, target.find('?'));
        {
            std::lock_guard lock(mutex_);
            ++counts_[path];
        }
        // A prefix test at position 0: "/slowpage" matches too.
        if (path.rfind("/slow", 0) == 0) {
            // Keeping the session keeps its socket open, so the client waits without an answer.
            held_.push_back(session); // never answered
            return;
        }
        auto found = pages_.find(path);
        std::string body = found == pages_.end() ? "" : found->second;
        session->response = std::string(found == pages_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK")
            + "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
              "Content-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body;
        // The reply lives in the session, so the buffer outlives the asynchronous write.
        boost::asio::async_write(session->socket, boost::asio::buffer(session->response),
            [session](boost::system::error_code, std::size_t) {});
    }

    std::map<std::string, std::string> pages_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::vector<std::shared_ptr<Session>> held_;
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
    std::thread thread_;
};

} // namespace uitest

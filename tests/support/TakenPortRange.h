#pragma once

// Ports of the application's range taken by others, as a user's machine may have them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

namespace testsupport {

// `port` held as another server would hold it (listening on [::], IPv4 mapped in), or null
// when it cannot be taken.
inline std::unique_ptr<boost::asio::ip::tcp::acceptor> holdPort(boost::asio::io_context& io, std::uint16_t port)
{
    namespace asio = boost::asio;
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(io);
    boost::system::error_code error;
    acceptor->open(asio::ip::tcp::v6(), error);
    if (!error)
        acceptor->set_option(asio::ip::v6_only(false), error);
    // As the application binds: a port that only closed connections still hold is free.
    if (!error)
        acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor->bind({ asio::ip::address_v6::any(), port }, error);
    if (!error)
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    return error ? nullptr : std::move(acceptor);
}

// Every port of `first`...`last` that can be taken, held (holdPort), but one, drawn at random:
// the only port left free.
class RangeTakenButOnePort {
public:
    explicit RangeTakenButOnePort(std::uint16_t first = 8080, std::uint16_t last = 8180)
    {
        for (unsigned port = first; port <= last; ++port)
            if (auto acceptor = holdPort(io_, std::uint16_t(port)))
                held_.emplace(std::uint16_t(port), std::move(acceptor));
        if (held_.empty())
            throw std::runtime_error("no port of the range is free");
        auto chosen = held_.begin();
        std::mt19937 random { std::random_device {}() };
        std::advance(chosen, std::uniform_int_distribution<std::size_t>(0, held_.size() - 1)(random));
        free_ = chosen->first;
        held_.erase(chosen);
    }
    std::uint16_t freePort() const { return free_; }

private:
    boost::asio::io_context io_;
    std::map<std::uint16_t, std::unique_ptr<boost::asio::ip::tcp::acceptor>> held_;
    std::uint16_t free_ = 0;
};

} // namespace testsupport

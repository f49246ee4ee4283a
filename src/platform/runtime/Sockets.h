#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <tuple>

namespace platform {

// TCP sockets that no child process inherits. The web view starts its processes from the
// main thread at any moment, so close-on-exec is set in the very call that makes the
// descriptor (SOCK_CLOEXEC, accept4): a flag set afterwards could come after a fork.

// Opens `socket` (closed before) for `protocol`.
boost::system::error_code openCloseOnExec(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol);
boost::system::error_code openCloseOnExec(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);

// The next connection of `acceptor` (open and listening; made non-blocking here), as a socket
// on `executor`. Cancelled by closing the acceptor or through the caller's cancellation.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> acceptCloseOnExec(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

} // namespace platform

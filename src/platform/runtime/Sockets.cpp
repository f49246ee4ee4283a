/*
 * Creates and accepts TCP descriptors with close-on-exec set by the creating system call itself,
 * then hands each raw descriptor to an asio socket or acceptor. Accepting runs a non-blocking
 * accept4 loop that waits on the acceptor's readiness between attempts.
 */
#include "platform/runtime/Sockets.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

boost::system::error_code lastError()
{
    // Must be called right after the failing call, before anything else can overwrite errno.
    return { errno, boost::system::system_category() };
}

template <typename Socket> boost::system::error_code assignNewDescriptor(Socket& socket, const tcp& protocol)
{
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0)
        return lastError();
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    // If assign fails the object did not take the descriptor, so it is closed here rather than
    // leaked.
    if (ec)
        ::close(fd);
    return ec;
}

} // namespace

boost::system::error_code openCloseOnExec(tcp::socket& socket, const tcp& protocol)
{
    return assignNewDescriptor(socket, protocol);
}

boost::system::error_code openCloseOnExec(tcp::acceptor& acceptor, const tcp& protocol)
{
    return assignNewDescriptor(acceptor, protocol);
}

asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> acceptCloseOnExec(
    tcp::acceptor& acceptor, asio::any_io_executor executor)
{
    tcp::socket socket(executor);
    boost::system::error_code ec;
    // Non-blocking, so accept4 below returns EAGAIN instead of stalling the executor's thread.
    acceptor.non_blocking(true, ec);
    if (ec)
        co_return std::tuple { ec, std::move(socket) };
    // The listening socket's own protocol, so an IPv6 acceptor yields IPv6 sockets.
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (ec)
        co_return std::tuple { ec, std::move(socket) };
    for (;;) {
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            socket.assign(protocol, fd, ec);
            if (ec)
                ::close(fd);
            co_return std::tuple { ec, std::move(socket) };
        }
        // A call interrupted by a signal is simply retried.
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            co_return std::tuple { lastError(), std::move(socket) };
        // Readiness does not promise a connection, since another accept can take it first; the
        // loop therefore tries again and may wait again. Closing the acceptor ends the wait with
        // an error, returned as is.
        auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (waitError)
            co_return std::tuple { waitError, std::move(socket) };
    }
}

} // namespace platform

#pragma once

// The device side of the test network: a thread that lives in the device namespace and
// holds the OCP.1 device emulator there. The emulator listens on that namespace's loopback;
// a relay on the same thread makes it reachable at the device's own address on the veth, so
// the program under test connects across the test network as it would to a real device.

#include "TestNetwork.h"
#include "support/Ocp1DeviceEmulator.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <memory>
#include <thread>

namespace testsupport {

class DeviceSide {
public:
    // Where the relay listens: the side's IPv4 address, or that and its IPv6 link-local one.
    // IPv4 alone unless asked: the tests that check a device's address label expect its IPv4
    // address, also when the daemon reported the device over IPv6 first.
    enum class Reach { ipv4, ipv4AndIPv6 };

    explicit DeviceSide(Ocp1DeviceEmulator::Script script = {}, TestNetwork::Side side = TestNetwork::deviceSide(),
        Reach reach = Reach::ipv4)
    {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, script, side, reach, &ready] {
            try {
                // For good: every socket this thread opens belongs to that side.
                TestNetwork::moveThisThreadTo(side);
                emulator_ = std::make_unique<Ocp1DeviceEmulator>(script);
                acceptor_ = listener(reach);
                port_ = acceptor_->local_endpoint().port();
                boost::asio::co_spawn(context_, relay(), boost::asio::detached);
                ready.set_value();
            } catch (...) {
                ready.set_exception(std::current_exception());
                return;
            }
            context_.run();
        });
        try {
            started.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }
    ~DeviceSide()
    {
        context_.stop();
        thread_.join();
    }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

    // The port at the side's address (TESTNET_DEVICE_ADDR on the device side), and at its
    // IPv6 link-local one when asked for.
    std::uint16_t port() const noexcept { return port_; }
    Ocp1DeviceEmulator& emulator() { return *emulator_; }

private:
    using tcp = boost::asio::ip::tcp;

    std::unique_ptr<tcp::acceptor> listener(Reach reach)
    {
        if (reach == Reach::ipv4)
            return std::make_unique<tcp::acceptor>(context_, tcp::endpoint(tcp::v4(), 0));
        auto acceptor = std::make_unique<tcp::acceptor>(context_, tcp::v6());
        acceptor->set_option(boost::asio::ip::v6_only(false));
        acceptor->bind(tcp::endpoint(tcp::v6(), 0));
        acceptor->listen();
        return acceptor;
    }

    boost::asio::awaitable<void> relay()
    {
        for (;;) {
            boost::system::error_code ec;
            auto outside = std::make_shared<tcp::socket>(
                co_await acceptor_->async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
            if (ec)
                co_return;
            auto inside = std::make_shared<tcp::socket>(context_);
            inside->connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), emulator_->port()), ec);
            if (ec)
                continue;
            boost::asio::co_spawn(context_, pump(outside, inside), boost::asio::detached);
            boost::asio::co_spawn(context_, pump(inside, outside), boost::asio::detached);
        }
    }

    // Copies one direction; an end or error on either side closes both.
    static boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to)
    {
        std::array<char, 4096> buffer;
        for (;;) {
            boost::system::error_code ec;
            auto n = co_await from->async_read_some(
                boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (!ec)
                co_await boost::asio::async_write(
                    *to, boost::asio::buffer(buffer, n), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                from->close(ec);
                to->close(ec);
                co_return;
            }
        }
    }

    boost::asio::io_context context_;
    std::unique_ptr<Ocp1DeviceEmulator> emulator_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace testsupport

// The device side of the scale benchmark: COUNT AES70 devices behind one process. Each device
// has its own OCP.1 TCP port, answering GetDeviceName with "<NAME PREFIX> <i>", and its own
// "_oca._tcp." instance "<INSTANCE PREFIX> <i>" (TXT model=QYRA-8) whose SRV points at that
// port. All instances go out at once from one Avahi client, in one entry group.
//
//   scale_devices COUNT INSTANCE_PREFIX NAME_PREFIX
//
// Started on the device side (its namespace, its system bus). Prints "ready" once every port
// listens and the client runs; on the line "go" it publishes and prints
// "committed <ns>" and later "established <ns>" (CLOCK_MONOTONIC). At end of input it
// withdraws everything and prints what its devices saw.
#include "aes70/Ocp1Codec.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Returns CLOCK_MONOTONIC as a single nanosecond count, so the "committed" and "established"
// stamps share one scale and can be subtracted directly.
long long monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Flushes after every line so that a process reading this one through a pipe sees each line as
// soon as it is printed.
void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// These are atomic because the I/O thread increments them while the main thread loads them for the
// final report.
struct Counters {
    std::atomic<long> connections { 0 };
    std::atomic<long> nameReads { 0 };
    std::atomic<long> otherCommands { 0 };
};

// Builds one response that echoes the command's handle and starts as status 0 with no parameters.
aes70::Response answerFor(const aes70::Command& command, const std::string& name, Counters& counters)
{
    aes70::Response response { command.handle, 0, 0, {} };
    // Only object 1 with method {3, 4} gets the device name as its single string parameter, and
    // only this case counts as a name read.
    if (command.targetONo == 1 && command.method == aes70::MethodId { 3, 4 }) {
        ++counters.nameReads;
        response.parameterCount = 1;
        aes70::appendOcaString(response.parameters, name);
    } else {
        ++counters.otherCommands;
        response.status = command.targetONo == 1 ? 8 : 5; // NotImplemented, BadONo
    }
    return response;
}

// Each accepted connection has its own decoder, so a PDU split across reads is put back together
// per connection.
asio::awaitable<void> serve(tcp::socket socket, std::string name, Counters& counters)
{
    aes70::Ocp1Decoder decoder;
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
        boost::system::error_code ec;
        const auto n
            = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Any read error, end of stream included, ends the coroutine, and the socket is closed
        // with it.
        if (ec)
            co_return;
        try {
            decoder.feed(std::span(buffer.data(), n));
            while (auto pdu = decoder.next()) {
                for (const auto& message : pdu->messages) {
                    aes70::Bytes out;
                    // A keep-alive is encoded back from the received message; any other message
                    // kind leaves out empty, so nothing is written.
                    if (const auto* keepAlive = std::get_if<aes70::KeepAlive>(&message)) {
                        out = aes70::encodeKeepAlive(*keepAlive);
                    } else if (const auto* command = std::get_if<aes70::Command>(&message)) {
                        const auto response = answerFor(*command, name, counters);
                        out = aes70::encodeResponses(std::span(&response, 1));
                    }
                    if (!out.empty())
                        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
                }
            }
        } catch (const std::exception&) {
            // A decoding exception ends the connection, and so does a failed write, since
            // async_write without redirect_error throws.
            co_return;
        }
    }
}

// Each device has one loop that accepts connections and spawns each one detached, so a slow client
// never blocks further accepts.
asio::awaitable<void> accept(tcp::acceptor& acceptor, std::string name, Counters& counters)
{
    for (;;) {
        boost::system::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
        ++counters.connections;
        // Each connection gets its own copy of the device name.
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), name, counters), asio::detached);
    }
}

struct Publisher {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    // Lets only the first ESTABLISHED transition print a timestamp.
    std::atomic<bool> reported { false };
};

// Runs on the Avahi poll thread.
void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* data)
{
    auto* publisher = static_cast<Publisher*>(data);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && !publisher->reported.exchange(true))
        say("established " + std::to_string(monotonicNs()));
    else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
        say("error entry group state " + std::to_string(int(state)));
}

// Returns an empty string on success and "error <text>" otherwise. For COUNT 3 it adds instances
// "<prefix> 0" to "<prefix> 2" in one group, each on its own port.
std::string publishAll(Publisher& p, const std::string& prefix, const std::vector<std::uint16_t>& ports)
{
    p.group = avahi_entry_group_new(p.client, onGroup, &p);
    if (!p.group)
        return std::string("error ") + avahi_strerror(avahi_client_errno(p.client));
    // One TXT list is used for every service and is freed once after the loop.
    AvahiStringList* txt = avahi_string_list_new("model=QYRA-8", nullptr);
    int rc = 0;
    // Adding stops at the first negative Avahi error code.
    for (std::size_t i = 0; rc >= 0 && i < ports.size(); ++i) {
        const auto name = prefix + " " + std::to_string(i);
        rc = avahi_entry_group_add_service_strlst(p.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
            name.c_str(), "_oca._tcp", nullptr, nullptr, ports[i], txt);
    }
    avahi_string_list_free(txt);
    // The group is committed only if every add succeeded, so all instances go out together or none
    // do.
    if (rc >= 0)
        rc = avahi_entry_group_commit(p.group);
    return rc < 0 ? std::string("error ") + avahi_strerror(rc) : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s COUNT INSTANCE_PREFIX NAME_PREFIX\n", argv[0]);
        return 2;
    }
    // A non-numeric or non-positive COUNT creates no devices.
    const int count = std::atoi(argv[1]);
    const std::string instancePrefix = argv[2];
    const std::string namePrefix = argv[3];

    // A listener and a connection per device: more descriptors than the usual soft limit.
    rlimit files {};
    // If reading the limit fails, or the soft limit already equals the hard one, it is left as is.
    // A failed setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    asio::io_context context;
    Counters counters;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < count; ++i) {
        // Port 0 lets the kernel choose a free port for each device; the chosen port is read back
        // for the SRV record.
        auto acceptor = std::make_unique<tcp::acceptor>(context, tcp::endpoint(tcp::v6(), 0));
        ports.push_back(acceptor->local_endpoint().port());
        asio::co_spawn(context, accept(*acceptor, namePrefix + " " + std::to_string(i), counters), asio::detached);
        // Each acceptor is held by a unique_ptr, so growing the vector never moves one that a
        // running coroutine references.
        acceptors.push_back(std::move(acceptor));
    }
    // A single thread runs the I/O for every device.
    std::thread server([&] { context.run(); });

    Publisher p;
    p.poll = avahi_threaded_poll_new();
    int error = 0;
    p.client = avahi_client_new(avahi_threaded_poll_get(p.poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!p.client) {
        say(std::string("error ") + avahi_strerror(error));
        context.stop();
        server.join();
        return 1;
    }
    // The poll thread starts only once the client exists, so "ready" means the ports listen and
    // Avahi is running.
    avahi_threaded_poll_start(p.poll);
    say("ready");

    std::string line;
    while (std::getline(std::cin, line)) {
        // If creating the group failed, p.group stays null and a later "go" tries again. Once a
        // group exists, further "go" lines are ignored, even if an add failed.
        if (line != "go" || p.group)
            continue;
        // Holds the poll lock so that onGroup cannot run on the poll thread while the group is
        // being built and committed.
        avahi_threaded_poll_lock(p.poll);
        const auto failure = publishAll(p, instancePrefix, ports);
        avahi_threaded_poll_unlock(p.poll);
        say(failure.empty() ? "committed " + std::to_string(monotonicNs()) : failure);
    }

    // Stops the poll thread before the client is freed, so no callback runs during teardown.
    avahi_threaded_poll_stop(p.poll);
    avahi_client_free(p.client); // frees the entry group: goodbyes go out
    avahi_threaded_poll_free(p.poll);
    // Stops the I/O thread before the counters are read, so the totals no longer change.
    context.stop();
    server.join();
    say("connections " + std::to_string(counters.connections.load()) + " name_reads "
        + std::to_string(counters.nameReads.load()) + " other_commands "
        + std::to_string(counters.otherCommands.load()));
    return 0;
}

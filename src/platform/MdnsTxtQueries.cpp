/*
 * Sends one-shot mDNS TXT questions and hands each matching answer to the caller's callback, all
 * on the Avahi poll's thread. ask encodes a question under a fresh id, sends it on a socket opened
 * for its family on first use, and records it in waiting_. onReadable drains that socket through
 * receive, which matches answers by id and name and removes the question before calling back. One
 * sweep timeout, armed when a question is recorded and re-armed while any remain, drops overdue
 * questions through dropExpired, which ask also calls first.
 */
#include "platform/MdnsTxtQueries.h"

#include <avahi-common/timeval.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>

namespace platform {

namespace {

// Answers taken in per wake-up, so that a flood of packets does not hold the poll's other work.
constexpr int receiveBatch = 64;

} // namespace

MdnsTxtQueries::MdnsTxtQueries(const AvahiPoll* poll, std::chrono::milliseconds patience)
    : poll_(poll)
    , patience_(patience)
    , nextId_(std::uint16_t(std::random_device()()))
{
}

MdnsTxtQueries::~MdnsTxtQueries()
{
    // The poll's timeout and watches are freed before the descriptors they watch are closed.
    if (sweep_)
        poll_->timeout_free(sweep_);
    for (auto* socket : { &v4_, &v6_ }) {
        if (socket->watch)
            poll_->watch_free(socket->watch);
        if (socket->fd >= 0)
            close(socket->fd);
    }
}

MdnsTxtQueries::Socket* MdnsTxtQueries::socketFor(AvahiProtocol protocol)
{
    auto& socket = protocol == AVAHI_PROTO_INET6 ? v6_ : v4_;
    // A failed open leaves fd at -1, so the next ask for that family tries again.
    if (socket.fd < 0 && !open(socket, protocol == AVAHI_PROTO_INET6 ? AF_INET6 : AF_INET))
        return nullptr;
    return &socket;
}

bool MdnsTxtQueries::open(Socket& socket, int family)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // mDNS's hop limit; our own host's daemon need not see the questions.
    const int hops = 255;
    const int loop = 0;
    const bool set = family == AF_INET6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) == 0
            && setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof loop) == 0
                                        : setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) == 0
            && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    // The watch is made only when both options took; on any failure the descriptor is closed and
    // `socket` is left untouched.
    AvahiWatch* watch = set ? poll_->watch_new(poll_, fd, AVAHI_WATCH_IN, &MdnsTxtQueries::onReadable, this) : nullptr;
    if (!watch) {
        close(fd);
        return false;
    }
    socket = { fd, watch };
    return true;
}

bool MdnsTxtQueries::ask(AvahiIfIndex interface, AvahiProtocol protocol, const DnsName& name, Answered answered)
{
    // Expired questions go first, so their ids are free again for the search below.
    dropExpired();
    if (interface < 0 || (protocol != AVAHI_PROTO_INET && protocol != AVAHI_PROTO_INET6))
        return false;
    // An id still waiting is not given out again.
    for (int tries = 0; waiting_.contains(nextId_) && tries < 65536; ++tries)
        ++nextId_;
    const std::uint16_t id = nextId_++;
    const auto question = encodeTxtQuestion(id, name);
    auto* socket = socketFor(protocol);
    if (!sweep_)
        sweep_ = poll_->timeout_new(poll_, nullptr, &MdnsTxtQueries::onSweep, this);
    // waiting_.contains(id) can be true here only when all 65536 ids are waiting and the search
    // above gave up. Nothing is recorded on any of these failures, though nextId_ has already
    // moved on.
    if (question.empty() || !socket || !sweep_ || waiting_.contains(id))
        return false;
    ssize_t sent = -1;
    if (protocol == AVAHI_PROTO_INET6) {
        sockaddr_in6 group {};
        group.sin6_family = AF_INET6;
        group.sin6_port = htons(mdnsPort);
        inet_pton(AF_INET6, "ff02::fb", &group.sin6_addr);
        // ff02::fb is link-local, so the scope id names the interface, as IPV6_MULTICAST_IF does
        // below.
        group.sin6_scope_id = std::uint32_t(interface);
        const unsigned index = unsigned(interface);
        if (setsockopt(socket->fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0)
            sent = sendto(
                socket->fd, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    } else {
        sockaddr_in group {};
        group.sin_family = AF_INET;
        group.sin_port = htons(mdnsPort);
        group.sin_addr.s_addr = htonl(mdnsGroupV4);
        // ip_mreqn picks the outgoing interface by index; its addresses stay zero.
        ip_mreqn on {};
        on.imr_ifindex = interface;
        if (setsockopt(socket->fd, IPPROTO_IP, IP_MULTICAST_IF, &on, sizeof on) == 0)
            sent = sendto(
                socket->fd, question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    // A failed or short send records nothing, so no callback is ever due for this id.
    if (sent != ssize_t(question.size()))
        return false;
    waiting_.emplace(id, Question { name, std::move(answered), std::chrono::steady_clock::now() + patience_ });
    // An armed sweep is left as it is, so questions asked in a stream do not keep pushing it
    // later.
    if (!sweepArmed_) {
        // Questions nobody answers go once their patience is over, also when no more are asked.
        struct timeval due;
        avahi_elapse_time(&due, unsigned(patience_.count()), 0);
        poll_->timeout_update(sweep_, &due);
        sweepArmed_ = true;
    }
    return true;
}

void MdnsTxtQueries::onReadable(AvahiWatch*, int fd, AvahiWatchEvent, void* self)
{
    static_cast<MdnsTxtQueries*>(self)->receive(fd);
}

void MdnsTxtQueries::receive(int fd)
{
    std::array<std::uint8_t, 9000> packet; // mDNS's largest message
    // Each pass takes one datagram; recvfrom fails once the non-blocking socket is empty (or on
    // any error), which ends the batch, and what is left waits for the next wake-up.
    for (int i = 0; i < receiveBatch; ++i) {
        sockaddr_storage from {};
        socklen_t fromSize = sizeof from;
        const auto size = recvfrom(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (size < 0)
            return;
        const auto port = from.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(from).sin6_port
                                                     : reinterpret_cast<const sockaddr_in&>(from).sin_port;
        // Fewer than 2 bytes cannot hold an id; only replies from the mDNS port are taken.
        if (size < 2 || ntohs(port) != mdnsPort)
            continue;
        const auto id = std::uint16_t(packet[0] << 8 | packet[1]);
        auto found = waiting_.find(id);
        if (found == waiting_.end())
            continue;
        auto rdata = txtAnswerIn(std::span(packet.data(), std::size_t(size)), id, found->second.name);
        if (!rdata)
            continue;
        // The callback is moved out and the entry erased before it runs, so it may call ask again,
        // and a second answer to the same id finds nothing.
        auto answered = std::move(found->second.answered);
        waiting_.erase(found);
        answered(*rdata);
    }
}

void MdnsTxtQueries::onSweep(AvahiTimeout*, void* self)
{
    auto* queries = static_cast<MdnsTxtQueries*>(self);
    // Disarmed first, then re-armed a full patience later only while questions remain. With 3000
    // ms of patience, a question at 0 s arms it for 3 s; one asked at 2 s expires at 5 s, outlives
    // the 3 s sweep and goes at the 6 s one.
    queries->sweepArmed_ = false;
    queries->poll_->timeout_update(queries->sweep_, nullptr);
    queries->dropExpired();
    if (queries->waiting_.empty())
        return;
    struct timeval due;
    avahi_elapse_time(&due, unsigned(queries->patience_.count()), 0);
    queries->poll_->timeout_update(queries->sweep_, &due);
    queries->sweepArmed_ = true;
}

void MdnsTxtQueries::dropExpired()
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(waiting_, [now](const auto& entry) { return entry.second.until <= now; });
}

} // namespace platform

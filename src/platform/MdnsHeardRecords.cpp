/*
 * Keeps what mDNS responders announce and answers lookups from it. HeardRecordCache holds three
 * maps (TXT, SRV, host addresses), each keyed by lower-cased name plus interface index; take()
 * sorts each record into one of them, and service() joins an SRV entry with its target host's live
 * addresses. MdnsHeardRecords owns a UDP socket bound to the IPv4 mDNS group and watched through
 * the given Avahi poll. receive() reads packets, drops those not from the local link, parses them
 * with recordsIn(), feeds the cache and then calls the TXT listeners. After a full batch, rest()
 * pauses the watch until onRested() turns it back on.
 */
#include "platform/MdnsHeardRecords.h"

#include <avahi-common/domain.h>
#include <avahi-common/timeval.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace platform {

namespace {

// What the socket takes in per batch, and how long it rests after a full one.
constexpr int batch = 16;
constexpr unsigned restMs = 2;
// A cache-flush record leaves alone what came with it in the same burst (RFC 6762 10.2).
constexpr std::chrono::seconds flushGrace { 1 };

// Labels joined with dots and no final dot, as written with no escaping: {"amp-1","local"} gives
// "amp-1.local", and an empty name gives "".
std::string joined(const DnsName& name)
{
    std::string text;
    for (const auto& label : name)
        text += (text.empty() ? "" : ".") + label;
    return text;
}

template <typename Entry> bool expired(const Entry& entry, HeardRecordCache::Clock::time_point now)
{
    return entry.until <= now;
}

// Counts a host as expired only when all of its addresses are, and an empty vector counts too, so
// hasRoom() can sweep out hosts left with no addresses.
template <typename Entry> bool expired(const std::vector<Entry>& entries, HeardRecordCache::Clock::time_point now)
{
    return std::all_of(entries.begin(), entries.end(), [now](const Entry& entry) { return entry.until <= now; });
}

} // namespace

// The instance label is kept as given, while type and domain are unescaped label by label. Empty
// labels are skipped, so a final dot adds nothing: ("Amp", "_http._tcp", "local.") gives
// {"Amp","_http","_tcp","local"}. An unreadable label empties the whole result.
DnsName serviceInstanceName(const std::string& name, const std::string& type, const std::string& domain)
{
    DnsName labels { name };
    for (const auto* part : { &type, &domain }) {
        const char* at = part->c_str();
        char label[AVAHI_LABEL_MAX];
        while (*at) {
            if (!avahi_unescape_label(&at, label, sizeof label))
                return {};
            if (*label)
                labels.emplace_back(label);
        }
    }
    if (domain.empty())
        labels.emplace_back("local");
    return labels;
}

HeardRecordCache::HeardRecordCache(Limits limits)
    : limits_(limits)
{
}

// Lower-casing here makes every lookup and every stored SRV target ignore case.
HeardRecordCache::Key HeardRecordCache::keyOf(int interface, const DnsName& name)
{
    return { lowerCase(name), interface };
}

// The TTL is capped: a TTL of 4500 with `longest` at 120 s expires at now + 120 s.
HeardRecordCache::Clock::time_point HeardRecordCache::until(const MdnsRecord& record, Clock::time_point now) const
{
    return now + std::min(std::chrono::seconds(record.ttl), limits_.longest);
}

// A key already present always has room, because it is overwritten in place. Expired entries are
// swept only once the map is full, and then the size is checked again.
template <typename Map> bool HeardRecordCache::hasRoom(Map& map, const Key& key, Clock::time_point now)
{
    if (map.size() < limits_.maxNames || map.contains(key))
        return true;
    std::erase_if(map, [now](const auto& entry) { return expired(entry.second, now); });
    return map.size() < limits_.maxNames;
}

// A TXT or SRV record replaces whatever that key held before, and a TTL of 0 erases it. The SRV
// target is lower-cased through keyOf so that it matches keys in hosts_.
void HeardRecordCache::take(int interface, const MdnsRecord& record, Clock::time_point now)
{
    auto key = keyOf(interface, record.owner);
    switch (record.type) {
    case MdnsRecord::Type::txt:
        if (record.ttl == 0)
            txt_.erase(key);
        else if (hasRoom(txt_, key, now))
            txt_[std::move(key)] = { record.data, until(record, now) };
        return;
    case MdnsRecord::Type::srv:
        if (record.ttl == 0)
            srv_.erase(key);
        else if (hasRoom(srv_, key, now))
            srv_[std::move(key)] = { keyOf(interface, record.target).name, record.port, until(record, now) };
        return;
    case MdnsRecord::Type::a:
    case MdnsRecord::Type::aaaa:
        return takeAddress(std::move(key), record, now);
    }
}

// The copies below rely on `data` being exactly 4 or 16 bytes, which recordsIn() checks.
void HeardRecordCache::takeAddress(Key key, const MdnsRecord& record, Clock::time_point now)
{
    boost::asio::ip::address address;
    if (record.type == MdnsRecord::Type::a) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::copy(record.data.begin(), record.data.end(), bytes.begin());
        address = boost::asio::ip::address_v4(bytes);
    } else {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(record.data.begin(), record.data.end(), bytes.begin());
        boost::asio::ip::address_v6 v6(bytes);
        // A link-local address is only reachable through the interface it was heard on.
        if (v6.is_link_local() && key.interface > 0)
            v6.scope_id(unsigned(key.interface));
        address = v6;
    }
    auto found = hosts_.find(key);
    // A goodbye removes only that one address, and the host goes once it has none left.
    if (record.ttl == 0) {
        if (found != hosts_.end()) {
            std::erase_if(found->second, [&](const Address& known) { return known.address == address; });
            if (found->second.empty())
                hosts_.erase(found);
        }
        return;
    }
    if (found == hosts_.end()) {
        if (!hasRoom(hosts_, key, now))
            return;
        found = hosts_.emplace(std::move(key), std::vector<Address> {}).first;
    }
    auto& known = found->second;
    std::erase_if(known, [&](const Address& old) {
        return old.until <= now
            || (record.cacheFlush && old.address.is_v4() == address.is_v4() && old.heard + flushGrace <= now);
    });
    // An address heard again gets a new `heard` and `until`. A new address beyond maxAddresses is
    // dropped.
    auto same = std::find_if(known.begin(), known.end(), [&](const Address& old) { return old.address == address; });
    if (same != known.end())
        *same = { address, now, until(record, now) };
    else if (known.size() < limits_.maxAddresses)
        known.push_back({ address, now, until(record, now) });
}

std::optional<std::vector<std::uint8_t>> HeardRecordCache::txt(
    int interface, const DnsName& owner, Clock::time_point now) const
{
    auto found = txt_.find(keyOf(interface, owner));
    if (found == txt_.end() || expired(found->second, now))
        return std::nullopt;
    return found->second.data;
}

std::optional<HeardService> HeardRecordCache::service(
    int interface, const DnsName& instance, Clock::time_point now) const
{
    // A negative interface scans every key with this name. Keys order by name and then interface,
    // so starting at INT_MIN reaches them all, and the lowest interface that yields a usable
    // service wins.
    if (interface >= 0) {
        auto srv = srv_.find(keyOf(interface, instance));
        return srv == srv_.end() ? std::nullopt : serviceFrom(srv->first, srv->second, now);
    }
    const auto key = keyOf(0, instance);
    for (auto srv = srv_.lower_bound({ key.name, std::numeric_limits<int>::min() });
         srv != srv_.end() && srv->first.name == key.name; ++srv) {
        if (auto found = serviceFrom(srv->first, srv->second, now))
            return found;
    }
    return std::nullopt;
}

std::optional<HeardService> HeardRecordCache::serviceFrom(
    const Key& srvKey, const Srv& srv, Clock::time_point now) const
{
    if (expired(srv, now))
        return std::nullopt;
    // The host must have been heard on the same interface as the SRV record. Addresses are listed
    // IPv4 first, and none left alive means no service.
    auto host = hosts_.find({ srv.target, srvKey.interface });
    if (host == hosts_.end())
        return std::nullopt;
    HeardService service { joined(srv.target), srv.port, {} };
    for (const bool v4 : { true, false }) {
        for (const auto& known : host->second) {
            if (known.address.is_v4() == v4 && !expired(known, now))
                service.addresses.push_back(known.address);
        }
    }
    if (service.addresses.empty())
        return std::nullopt;
    return service;
}

MdnsHeardRecords::MdnsHeardRecords(const AvahiPoll* poll, HeardRecordCache::Limits limits)
    : poll_(poll)
    , cache_(limits)
{
    // The timeout starts unarmed. If any step below fails, fd_ stays -1 and the destructor frees
    // only what was made.
    rest_ = poll_->timeout_new(poll_, nullptr, &MdnsHeardRecords::onRested, this);
    if (!rest_)
        return;
    // Non-blocking, so receive() stops when recvmsg() finds the socket empty.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int yes = 1;
    sockaddr_in group {};
    group.sin_family = AF_INET;
    group.sin_port = htons(mdnsPort);
    group.sin_addr.s_addr = htonl(mdnsGroupV4);
    // SO_REUSEADDR lets the socket share the mDNS port. IP_PKTINFO and IP_RECVTTL make recvmsg()
    // report the arrival interface and the IP TTL.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0
        && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &yes, sizeof yes) == 0
        && setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &yes, sizeof yes) == 0
        && bind(fd, reinterpret_cast<sockaddr*>(&group), sizeof group) == 0)
        watch_ = poll_->watch_new(poll_, fd, AVAHI_WATCH_IN, &MdnsHeardRecords::onReadable, this);
    if (!watch_) {
        close(fd);
        return;
    }
    fd_ = fd;
}

MdnsHeardRecords::~MdnsHeardRecords()
{
    if (rest_)
        poll_->timeout_free(rest_);
    if (watch_)
        poll_->watch_free(watch_);
    if (fd_ >= 0)
        close(fd_);
}

// One owner may register several times, and stopHearing() removes all of its entries.
void MdnsHeardRecords::hearTxt(const void* owner, TxtHeard heard)
{
    txtHeard_.emplace_back(owner, std::move(heard));
}

void MdnsHeardRecords::stopHearing(const void* owner)
{
    std::erase_if(txtHeard_, [owner](const auto& entry) { return entry.first == owner; });
}

void MdnsHeardRecords::onReadable(AvahiWatch*, int, AvahiWatchEvent, void* self)
{
    static_cast<MdnsHeardRecords*>(self)->receive();
}

void MdnsHeardRecords::receive()
{
    std::array<std::uint8_t, 9000> packet; // the largest mDNS packet
    for (int i = 0; i < batch; ++i) {
        sockaddr_in from {};
        iovec part { packet.data(), packet.size() };
        // Room for both ancillary messages asked for: the packet info and the TTL.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(int))> control;
        msghdr message {};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const auto size = recvmsg(fd_, &message, 0);
        if (size < 0)
            return;
        int interface = -1;
        int ttl = -1;
        for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(header), sizeof info);
                interface = info.ipi_ifindex;
            } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
                std::memcpy(&ttl, CMSG_DATA(header), sizeof ttl);
            }
        }
        // Skips anything not sent from the mDNS port, anything with a TTL other than 255 (routed
        // or unknown), anything on no known interface, and anything cut short by the buffer.
        if (ntohs(from.sin_port) != mdnsPort || ttl != 255 || interface <= 0 || (message.msg_flags & MSG_TRUNC))
            continue;
        const auto now = HeardRecordCache::Clock::now();
        // recordsIn() returns nothing for a malformed packet, so a bad packet changes nothing.
        for (const auto& record : recordsIn(std::span(packet.data(), std::size_t(size)))) {
            cache_.take(interface, record, now);
            if (record.type != MdnsRecord::Type::txt)
                continue;
            for (std::size_t l = 0; l < txtHeard_.size(); ++l)
                txtHeard_[l].second(interface, record);
        }
    }
    // Reached only after a full batch. When the socket runs dry earlier, recvmsg() fails and the
    // loop returns without resting.
    rest();
}

// Drops input interest and arms the timeout restMs from now, so other watches get served
// meanwhile.
void MdnsHeardRecords::rest()
{
    timeval until;
    avahi_elapse_time(&until, restMs, 0);
    poll_->watch_update(watch_, AvahiWatchEvent(0));
    poll_->timeout_update(rest_, &until);
}

// Disarms the timeout and watches for input again, so the next readable event calls receive().
void MdnsHeardRecords::onRested(AvahiTimeout*, void* self)
{
    auto* heard = static_cast<MdnsHeardRecords*>(self);
    heard->poll_->timeout_update(heard->rest_, nullptr);
    heard->poll_->watch_update(heard->watch_, AVAHI_WATCH_IN);
}

} // namespace platform

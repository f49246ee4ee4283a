#pragma once

#include "platform/MdnsMessage.h"

#include <avahi-common/watch.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A service instance's name as labels, its own first: `type` and `domain` are in Avahi's escaped
// text, with or without the final dot; an empty domain is "local". Empty when they cannot be read.
DnsName serviceInstanceName(const std::string& name, const std::string& type, const std::string& domain);

// Where a heard service instance can be reached: the host its SRV record names, with the
// addresses heard for that host.
struct HeardService {
    std::string hostName; // e.g. "amp-1.local"
    std::uint16_t port = 0;
    std::vector<boost::asio::ip::address> addresses; // IPv4 first
};

// The TXT, SRV and address records responders have sent to the whole network, as a querier's
// cache keeps them (RFC 6762): per interface, by name without regard to case, each for its TTL
// (at most `longest`). A goodbye (TTL 0) drops the record; a cache-flush address record
// replaces the host's addresses of its family heard more than a second before. It holds at
// most `maxNames` names of each kind and `maxAddresses` addresses per host; what does not fit
// once the expired records are gone is not kept. Pure logic, on one thread.
class HeardRecordCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        std::size_t maxNames = 4096;
        std::size_t maxAddresses = 8;
        std::chrono::seconds longest { 120 };
    };

    explicit HeardRecordCache(Limits limits);
    HeardRecordCache()
        : HeardRecordCache(Limits {})
    {
    }

    void take(int interface, const MdnsRecord& record, Clock::time_point now);

    std::optional<std::vector<std::uint8_t>> txt(int interface, const DnsName& owner, Clock::time_point now) const;
    // None unless both the instance's SRV record and an address of its host are known, on
    // `interface` (any one, when it is negative).
    std::optional<HeardService> service(int interface, const DnsName& instance, Clock::time_point now) const;

private:
    struct Key {
        DnsName name; // in lower case
        int interface;
        auto operator<=>(const Key&) const = default;
    };
    struct Txt {
        std::vector<std::uint8_t> data;
        Clock::time_point until;
    };
    struct Srv {
        DnsName target; // in lower case
        std::uint16_t port;
        Clock::time_point until;
    };
    struct Address {
        boost::asio::ip::address address;
        Clock::time_point heard;
        Clock::time_point until;
    };

    static Key keyOf(int interface, const DnsName& name);
    Clock::time_point until(const MdnsRecord& record, Clock::time_point now) const;
    template <typename Map> bool hasRoom(Map& map, const Key& key, Clock::time_point now);
    std::optional<HeardService> serviceFrom(const Key& srvKey, const Srv& srv, Clock::time_point now) const;
    void takeAddress(Key key, const MdnsRecord& record, Clock::time_point now);

    Limits limits_;
    std::map<Key, Txt> txt_;
    std::map<Key, Srv> srv_;
    std::map<Key, std::vector<Address>> hosts_;
};

// Listens to what responders send to the IPv4 mDNS group, beside avahi-daemon (which shares
// the port with other stacks), and keeps it in a HeardRecordCache. When a thousand devices
// announce themselves at once, the daemon answers no request of its clients for seconds while
// it takes the announcements in; heard here, a device's TXT record, port and address are
// known as soon as it has announced them. What is heard only comes sooner: the daemon's
// answers stay the ones followed.
//
// The socket is bound to the group's address, so it never takes the daemon's unicast
// packets, and it hears the group on the interfaces the daemon has joined it on, which are the
// ones browsing reports instances on. Only responses from the mDNS port that come with the IP
// TTL of 255 (so from the link itself, not routed) are taken. It reads a batch of packets at a
// time and then rests a moment: the poll serves one ready watch per turn, and a flood of
// announcements would otherwise keep others waiting. Everything runs on the thread of the poll
// it is given; it is made, used and freed there (or once that thread has ended).
class MdnsHeardRecords {
public:
    using TxtHeard = std::function<void(int interface, const MdnsRecord& record)>;

    // Listens at once; `listening()` says whether it could.
    explicit MdnsHeardRecords(const AvahiPoll* poll, HeardRecordCache::Limits limits = {});
    ~MdnsHeardRecords();
    MdnsHeardRecords(const MdnsHeardRecords&) = delete;
    MdnsHeardRecords& operator=(const MdnsHeardRecords&) = delete;

    bool listening() const noexcept { return fd_ >= 0; }
    const HeardRecordCache& cache() const noexcept { return cache_; }

    // `heard` is told of every TXT record heard (after the cache has taken it), until
    // stopHearing(owner).
    void hearTxt(const void* owner, TxtHeard heard);
    void stopHearing(const void* owner);

private:
    static void onReadable(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* self);
    static void onRested(AvahiTimeout* timeout, void* self);
    void receive();
    void rest();

    const AvahiPoll* poll_;
    HeardRecordCache cache_;
    int fd_ = -1;
    AvahiWatch* watch_ = nullptr;
    AvahiTimeout* rest_ = nullptr;
    std::vector<std::pair<const void*, TxtHeard>> txtHeard_;
};

} // namespace platform

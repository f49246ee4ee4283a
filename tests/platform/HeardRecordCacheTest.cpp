// What the application keeps of the records devices send to the whole network.
#include "platform/MdnsHeardRecords.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using platform::DnsName;
using platform::HeardRecordCache;
using platform::MdnsRecord;

namespace {

const DnsName stageLeft { "Stage Left", "_oca", "_tcp", "local" };
const DnsName host { "amp-1", "local" };
constexpr int eth0 = 2;
constexpr int eth1 = 3;
const HeardRecordCache::Clock::time_point t0 {};

// Default TTLs are 4500 s for TXT and 120 s for SRV and addresses. A TTL of 0 turns any of them
// into a goodbye.
MdnsRecord txt(const std::string& text, std::uint32_t ttl = 4500)
{
    return { stageLeft, MdnsRecord::Type::txt, true, ttl, std::vector<std::uint8_t>(text.begin(), text.end()), {}, 0 };
}
MdnsRecord srv(std::uint16_t port, std::uint32_t ttl = 120)
{
    return { stageLeft, MdnsRecord::Type::srv, true, ttl, {}, host, port };
}
MdnsRecord a(std::uint8_t last, bool cacheFlush = true, std::uint32_t ttl = 120)
{
    return { host, MdnsRecord::Type::a, cacheFlush, ttl, { 198, 51, 100, last }, {}, 0 };
}
// With the default first byte the address is fe80::last, which is link-local; passing 0xFD gives
// fd80::last instead.
MdnsRecord aaaa(std::uint8_t last, std::uint8_t first = 0xFE)
{
    return { host, MdnsRecord::Type::aaaa, true, 120, { first, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last }, {},
        0 };
}

// Returns the service's addresses as text in the cache's order, or nothing when no service is
// resolved for that interface and time.
std::vector<std::string> addresses(const HeardRecordCache& cache, int interface, HeardRecordCache::Clock::time_point at)
{
    std::vector<std::string> found;
    if (auto service = cache.service(interface, stageLeft, at)) {
        for (const auto& address : service->addresses)
            found.push_back(address.to_string());
    }
    return found;
}

TEST(HeardRecordCache, ServiceNeedsItsSrvRecordAndAnAddressOfItsHostOnOneInterface)
{
    HeardRecordCache cache;
    cache.take(eth0, srv(50130), t0);
    EXPECT_FALSE(cache.service(eth0, stageLeft, t0)) << "no address yet";
    cache.take(eth1, a(2), t0);
    EXPECT_FALSE(cache.service(eth0, stageLeft, t0)) << "the address was heard on another interface";
    cache.take(eth0, aaaa(1), t0);
    cache.take(eth0, a(2), t0);

    auto service = cache.service(eth0, stageLeft, t0 + 1s);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->hostName, "amp-1.local");
    EXPECT_EQ(service->port, 50130);
    ASSERT_EQ(service->addresses.size(), 2u);
    // The AAAA record was taken before the A record, yet IPv4 still comes first; the fe80 address
    // carries eth0, here 2, as its scope id.
    EXPECT_EQ(service->addresses[0].to_string(), "198.51.100.2") << "IPv4 first";
    EXPECT_EQ(service->addresses[1].to_v6().scope_id(), unsigned(eth0)) << "a link-local address names its interface";
    EXPECT_EQ(addresses(cache, -1, t0 + 1s), addresses(cache, eth0, t0 + 1s)) << "any interface";
    EXPECT_FALSE(cache.service(eth1, stageLeft, t0 + 1s));

    const DnsName shouted { "STAGE LEFT", "_OCA", "_TCP", "LOCAL" };
    EXPECT_TRUE(cache.service(eth0, shouted, t0 + 1s)) << "names compare without case";
    // TXT lookups follow the same interface and case rules as services: absent before any TXT is
    // heard, present on eth0 after it, absent on eth1.
    EXPECT_TRUE(cache.txt(eth0, shouted, t0) == std::nullopt);
    cache.take(eth0, txt("\x0cmodel=QYRA-8"), t0);
    EXPECT_TRUE(cache.txt(eth0, shouted, t0));
    EXPECT_FALSE(cache.txt(eth1, stageLeft, t0));
}

TEST(HeardRecordCache, RecordsLastTheirTtlAtMostAndGoAtAGoodbye)
{
    HeardRecordCache cache({ .maxNames = 16, .maxAddresses = 4, .longest = 60s });
    cache.take(eth0, txt("\x03x=1"), t0);
    cache.take(eth0, srv(50130, 10), t0);
    cache.take(eth0, a(2), t0);
    // The SRV record has a TTL of 10 s, so it is present at 9 s and gone at exactly 10 s: heard
    // time plus TTL is already expired.
    EXPECT_TRUE(cache.service(eth0, stageLeft, t0 + 9s));
    EXPECT_FALSE(cache.service(eth0, stageLeft, t0 + 10s)) << "the SRV record's TTL";
    EXPECT_TRUE(cache.txt(eth0, stageLeft, t0 + 59s));
    EXPECT_FALSE(cache.txt(eth0, stageLeft, t0 + 60s)) << "a TTL of 4500 s is kept no longer than the limit";

    // Records heard again at 20 s replace the old ones, so lookups return the new port and the new
    // four bytes of TXT data.
    cache.take(eth0, srv(50131), t0 + 20s);
    cache.take(eth0, txt("\x03x=2"), t0 + 20s);
    EXPECT_EQ(cache.service(eth0, stageLeft, t0 + 21s)->port, 50131);
    EXPECT_EQ(cache.txt(eth0, stageLeft, t0 + 21s)->size(), 4u);
    cache.take(eth0, txt("\x03x=2", 0), t0 + 22s);
    EXPECT_FALSE(cache.txt(eth0, stageLeft, t0 + 22s));
    // A TTL of 0 removes the A record even without the cache-flush bit.
    cache.take(eth0, a(2, false, 0), t0 + 22s);
    EXPECT_FALSE(cache.service(eth0, stageLeft, t0 + 22s)) << "the host's only address said goodbye";
    // A fresh address at 23 s would complete the service again, but the SRV goodbye heard at the
    // same moment removes it.
    cache.take(eth0, a(3), t0 + 23s);
    cache.take(eth0, srv(50131, 0), t0 + 23s);
    EXPECT_FALSE(cache.service(eth0, stageLeft, t0 + 23s));
}

TEST(HeardRecordCache, CacheFlushAddressReplacesOlderOnesOfItsFamilyOnly)
{
    HeardRecordCache cache;
    cache.take(eth0, srv(50130), t0);
    cache.take(eth0, a(2), t0);
    cache.take(eth0, aaaa(1, 0xFD), t0);
    cache.take(eth0, a(3, false), t0 + 5s);
    EXPECT_EQ(addresses(cache, eth0, t0 + 5s).size(), 3u) << "without the flush bit, addresses add up";
    // The flushed A record at 10 s drops .2 and .3 but keeps fd80::1, which is IPv6. Half a second
    // later, .5 joins .4 rather than removing it.
    cache.take(eth0, a(4), t0 + 10s);
    cache.take(eth0, a(5), t0 + 10500ms); // the same burst
    EXPECT_EQ(
        addresses(cache, eth0, t0 + 11s), (std::vector<std::string> { "198.51.100.4", "198.51.100.5", "fd80::1" }));
}

TEST(HeardRecordCache, WhatDoesNotFitIsNotKeptUntilOldRecordsExpire)
{
    HeardRecordCache cache({ .maxNames = 2, .maxAddresses = 2, .longest = 120s });
    const auto txtOf = [](const std::string& name, std::uint32_t ttl) {
        auto record = txt("\x03x=1", ttl);
        record.owner.front() = name;
        return record;
    };
    // A expires at 10 s and B at 100 s, so at 1 s both slots are taken and C is refused.
    cache.take(eth0, txtOf("A", 10), t0);
    cache.take(eth0, txtOf("B", 100), t0);
    cache.take(eth0, txtOf("C", 100), t0 + 1s);
    EXPECT_FALSE(cache.txt(eth0, txtOf("C", 0).owner, t0 + 1s)) << "full";
    // Renewing A needs no new slot, so it succeeds although the cache is full; A now lasts until
    // 101 s.
    cache.take(eth0, txtOf("A", 100), t0 + 1s);
    EXPECT_TRUE(cache.txt(eth0, txtOf("A", 0).owner, t0 + 1s)) << "a name kept is renewed";
    // At 200 s both A and B have expired, which frees a slot for C.
    cache.take(eth0, txtOf("C", 100), t0 + 200s);
    EXPECT_TRUE(cache.txt(eth0, txtOf("C", 0).owner, t0 + 200s)) << "room once the others expired";

    cache.take(eth0, srv(50130), t0);
    for (std::uint8_t last = 1; last <= 4; ++last)
        cache.take(eth0, a(last, false), t0);
    EXPECT_EQ(addresses(cache, eth0, t0).size(), 2u);
}

} // namespace

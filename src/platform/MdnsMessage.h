#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// A DNS name as its labels, each in its raw bytes (1 to 63 of them).
using DnsName = std::vector<std::string>;

constexpr std::uint16_t mdnsPort = 5353;
constexpr std::uint32_t mdnsGroupV4 = 0xE00000FB; // 224.0.0.251, in host order

// The name in the one case DNS compares names in (ASCII letters only).
DnsName lowerCase(DnsName name);

// A one-shot mDNS question for the TXT record of `name`, as a querier that is not a full
// responder asks it (from a port other than 5353, so that the answer comes back to that port
// alone). Empty when the name cannot be put on the wire.
std::vector<std::uint8_t> encodeTxtQuestion(std::uint16_t id, const DnsName& name);

// The data of the TXT record of `name` (class IN) in the answer section of `packet`, when it is
// a response to question `id`. Whatever else the packet holds, however it is formed, the
// result is none.
std::optional<std::vector<std::uint8_t>> txtAnswerIn(
    std::span<const std::uint8_t> packet, std::uint16_t id, const DnsName& name);

// A record of a response, as mDNS responders send them to the whole network: announcements,
// and answers to anyone's question.
struct MdnsRecord {
    enum class Type : std::uint16_t { a = 1, txt = 16, aaaa = 28, srv = 33 };
    DnsName owner;
    Type type = Type::txt;
    bool cacheFlush = false; // the owner says this set of records replaces any older one
    std::uint32_t ttl = 0; // seconds; 0: the owner says the record is gone
    std::vector<std::uint8_t> data; // TXT: its data; A and AAAA: the address, 4 or 16 bytes
    DnsName target; // SRV
    std::uint16_t port = 0; // SRV
    bool operator==(const MdnsRecord&) const = default;
};

// Every A, AAAA, SRV and TXT record (class IN) in any section of `packet`, when it is a
// response. Empty when it is not, or when any of it is not well formed.
std::vector<MdnsRecord> recordsIn(std::span<const std::uint8_t> packet);

} // namespace platform

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// A DNS name as its labels, each in its raw bytes (1 to 63 of them).
using DnsName = std::vector<std::string>;

// A one-shot mDNS question for the TXT record of `name`, as a querier that is not a full
// responder asks it (from a port other than 5353, so that the answer comes back to that port
// alone). Empty when the name cannot be put on the wire.
std::vector<std::uint8_t> encodeTxtQuestion(std::uint16_t id, const DnsName& name);

// The data of the TXT record of `name` (class IN) in the answer section of `packet`, when it is
// a response to question `id`. Whatever else the packet holds, however it is formed, the
// result is none.
std::optional<std::vector<std::uint8_t>> txtAnswerIn(
    std::span<const std::uint8_t> packet, std::uint16_t id, const DnsName& name);

} // namespace platform

// Feeds arbitrary bytes to the readers of mDNS responses, as anyone on the network could send
// them: to the port a one-shot question went out from, or to the whole group. Any outcome but
// records or none is a fault: a crash, a hang, a sanitizer report, or record data larger than
// the packet.
#include "platform/MdnsMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const platform::DnsName asked { "Stage Left", "_oca", "_tcp", "local" };
    const std::span<const std::uint8_t> packet(data, size);
    const std::uint16_t id = size >= 2 ? std::uint16_t(data[0] << 8 | data[1]) : 0;
    if (auto txt = platform::txtAnswerIn(packet, id, asked); txt && txt->size() > size)
        std::abort();
    using Type = platform::MdnsRecord::Type;
    for (const auto& record : platform::recordsIn(packet)) {
        const bool badAddress = (record.type == Type::a && record.data.size() != 4)
            || (record.type == Type::aaaa && record.data.size() != 16);
        if (record.data.size() > size || badAddress)
            std::abort();
    }
    return 0;
}

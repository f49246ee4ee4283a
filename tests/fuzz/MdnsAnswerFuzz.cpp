// Feeds arbitrary bytes to the reader of one-shot TXT answers, as anyone on the network could
// send them to the port a question went out from. Any outcome but an answer or none is a fault:
// a crash, a hang, a sanitizer report, or TXT data larger than the packet.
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
    return 0;
}

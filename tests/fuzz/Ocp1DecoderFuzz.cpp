// Feeds arbitrary bytes, split at arbitrary points, to the OCP.1 decoder as a device could
// send them. Any outcome but a PDU or a ProtocolError is a fault: a crash, a hang, a
// sanitizer report, or memory far beyond the bytes given.
#include "aes70/Ocp1Codec.h"
#include "aes70/Ocp1Errors.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the chunk size, so one input also covers split deliveries.
    const std::size_t chunk = std::size_t(data[0] % 17) + 1;
    std::span<const std::uint8_t> bytes(data + 1, size - 1);
    aes70::Ocp1Decoder decoder;
    try {
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            decoder.feed(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
            if (decoder.buffered() > aes70::ocp1MaxPduSize + bytes.size())
                std::abort();
            while (auto pdu = decoder.next()) {
                for (const auto& message : pdu->messages) {
                    if (const auto* response = std::get_if<aes70::Response>(&message)) {
                        std::size_t offset = 0;
                        try {
                            (void)aes70::readOcaString(response->parameters, offset);
                        } catch (const aes70::ProtocolError&) {
                        }
                        if (offset > response->parameters.size())
                            std::abort();
                    }
                }
            }
            if (decoder.bytesWanted() > aes70::ocp1MaxPduSize + 1)
                std::abort();
        }
    } catch (const aes70::ProtocolError&) {
    }
    return 0;
}

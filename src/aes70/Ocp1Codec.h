#pragma once

// OCP.1, the AES70 wire protocol over TCP: PDUs and the messages this system sends and
// reads, and a decoder that takes bytes as they arrive. Plain C++ without I/O, so it can be
// fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace aes70 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ocp1SyncValue = 0x3B;
inline constexpr std::size_t ocp1HeaderSize = 10; // sync byte and the header fields
// A peer announces a PDU's size before sending it; nothing larger is ever buffered.
inline constexpr std::uint32_t ocp1MaxPduSize = 1u << 20;

enum class PduType : std::uint8_t {
    commandNoResponse = 0,
    command = 1,
    notification = 2,
    response = 3,
    keepAlive = 4,
    notification2 = 5,
};

struct MethodId {
    std::uint16_t defLevel = 0;
    std::uint16_t methodIndex = 0;
    bool operator==(const MethodId&) const = default;
};

struct Command {
    std::uint32_t handle = 0;
    std::uint32_t targetONo = 0;
    MethodId method;
    std::uint8_t parameterCount = 0;
    Bytes parameters;
    bool operator==(const Command&) const = default;
};

struct Response {
    std::uint32_t handle = 0;
    std::uint8_t status = 0;
    std::uint8_t parameterCount = 0;
    Bytes parameters;
    bool operator==(const Response&) const = default;
};

struct KeepAlive {
    // The heartbeat as sent: whole seconds (u16) or milliseconds (u32).
    std::uint32_t heartbeat = 0;
    bool inMilliseconds = false;
    bool operator==(const KeepAlive&) const = default;
};

// Recognised and skipped: this system subscribes to nothing.
struct Notification {
    bool operator==(const Notification&) const = default;
};

using Message = std::variant<Command, Response, KeepAlive, Notification>;

struct Pdu {
    PduType type = PduType::command;
    std::vector<Message> messages;
};

// Encoders: one PDU each.
Bytes encodeCommands(std::span<const Command> commands, PduType type = PduType::command);
Bytes encodeResponses(std::span<const Response> responses);
Bytes encodeKeepAlive(KeepAlive keepAlive);
// A notification PDU (second form) with one message carrying `data`; for peers and tests.
Bytes encodeNotification(std::uint32_t emitterONo, MethodId eventId, std::span<const std::uint8_t> data);

// OcaString: a u16 count of Unicode code points, then those code points in UTF-8.
// Throws ProtocolError for text that is not valid UTF-8 or has more than 65535 code points.
void appendOcaString(Bytes& out, std::string_view utf8);
// Reads one OcaString at `offset`, advancing it. Throws ProtocolError when the string runs
// past the buffer or is not valid UTF-8.
std::string readOcaString(std::span<const std::uint8_t> bytes, std::size_t& offset);

// Takes bytes as they arrive and hands out whole PDUs. A chunk may hold part of a PDU, one
// PDU, or several; bytes past the end of one PDU are kept for the next. Any format error
// throws ProtocolError and leaves the decoder unusable (the stream has lost its framing).
class Ocp1Decoder {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole PDU, or nothing until more bytes have come.
    std::optional<Pdu> next();
    // How many more bytes the PDU being received still needs (the header's size first).
    std::size_t bytesWanted() const;
    std::size_t buffered() const noexcept { return buffer_.size() - start_; }

private:
    void checkHeader() const;
    std::optional<std::uint32_t> announcedPduSize() const;

    Bytes buffer_;
    std::size_t start_ = 0;
    bool failed_ = false;
};

// Decodes the messages of one whole PDU (header included). Throws ProtocolError.
Pdu decodePdu(std::span<const std::uint8_t> pdu);

} // namespace aes70

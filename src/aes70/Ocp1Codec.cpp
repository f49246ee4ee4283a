/*
 * Turns OCP.1 PDUs to bytes and back. Every PDU starts with a 10-byte header (sync byte, u16
 * version, u32 size, u8 type, u16 message count), and each message inside starts with a u32 size
 * that counts itself. Encoders write the header with zero size and count via startPdu, append
 * messages, then patch both fields in finishPdu. Decoding runs through a bounds-checked Reader:
 * decodePdu checks the header, then calls decodeMessage once per counted message. Ocp1Decoder
 * buffers a stream and hands whole PDUs to decodePdu.
 */
#include "aes70/Ocp1Codec.h"

#include "aes70/Ocp1Errors.h"

#include <limits>

namespace aes70 {

namespace {

constexpr std::uint16_t protocolVersion = 1;
// The u32 size field (4), handle (4), target object number (4), defLevel and methodIndex (2 each)
// and parameter count (1); the parameter bytes follow.
constexpr std::size_t commandFixedSize = 17;
// The size field (4), handle (4), status (1) and parameter count (1).
constexpr std::size_t responseFixedSize = 10;

void put8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void put16(Bytes& out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
void put32(Bytes& out, std::uint32_t v)
{
    put16(out, std::uint16_t(v >> 16));
    put16(out, std::uint16_t(v));
}
// Overwrites four bytes already present; the caller must have reserved them, as startPdu does for
// the size field at offset 3.
void set32(Bytes& out, std::size_t at, std::uint32_t v)
{
    out[at] = std::uint8_t(v >> 24);
    out[at + 1] = std::uint8_t(v >> 16);
    out[at + 2] = std::uint8_t(v >> 8);
    out[at + 3] = std::uint8_t(v);
}

// Bounds-checked big-endian reads over one message or PDU.
class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, std::size_t offset = 0)
        : bytes_(bytes)
        , offset_(offset)
    {
    }
    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16()
    {
        auto b = take(2);
        return std::uint16_t((b[0] << 8) | b[1]);
    }
    std::uint32_t u32()
    {
        auto b = take(4);
        return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
    }
    std::span<const std::uint8_t> take(std::size_t n)
    {
        // Every read funnels through here, so a short message throws instead of reading past the
        // span.
        if (n > remaining())
            throw ProtocolError("message ends early");
        auto part = bytes_.subspan(offset_, n);
        offset_ += n;
        return part;
    }
    std::size_t remaining() const { return bytes_.size() - offset_; }
    std::size_t offset() const { return offset_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_;
};

// Starts a PDU; the size and count are filled in by finishPdu.
Bytes startPdu(PduType type)
{
    Bytes out;
    put8(out, ocp1SyncValue);
    put16(out, protocolVersion);
    put32(out, 0);
    put8(out, std::uint8_t(type));
    put16(out, 0);
    return out;
}

Bytes finishPdu(Bytes out, std::size_t messageCount)
{
    // The size field counts every byte after the sync byte, so a PDU of 30 bytes gets size 29.
    if (out.size() - 1 > ocp1MaxPduSize || messageCount > std::numeric_limits<std::uint16_t>::max())
        throw Error("OCP.1 PDU too large to send");
    set32(out, 3, std::uint32_t(out.size() - 1));
    // Offset 8 follows the sync byte (1), version (2), size (4) and type (1).
    out[8] = std::uint8_t(messageCount >> 8);
    out[9] = std::uint8_t(messageCount);
    return out;
}

// Length of the UTF-8 sequence that starts with `lead`, or 0 when `lead` cannot start one.
std::size_t sequenceLength(std::uint8_t lead)
{
    // 0x80–0xC1 are continuation bytes or overlong two-byte leads, and 0xF5 and up would encode
    // past U+10FFFF, so all of these return 0.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Checks one code point's bytes (overlong forms, surrogates and values past U+10FFFF are
// rejected); returns false when they are not valid UTF-8.
bool validSequence(std::span<const std::uint8_t> s)
{
    // Byte 0 was already vetted by sequenceLength; only the following bytes need the 10xxxxxx
    // continuation pattern.
    for (std::size_t i = 1; i < s.size(); ++i)
        if ((s[i] & 0xC0) != 0x80)
            return false;
    if (s.size() == 3) {
        if (s[0] == 0xE0 && s[1] < 0xA0)
            return false; // overlong
        if (s[0] == 0xED && s[1] >= 0xA0)
            return false; // surrogate
    }
    if (s.size() == 4) {
        if (s[0] == 0xF0 && s[1] < 0x90)
            return false; // overlong
        if (s[0] == 0xF4 && s[1] >= 0x90)
            return false; // past U+10FFFF
    }
    return true;
}

Message decodeMessage(PduType type, Reader& pdu, std::size_t pduSizeField)
{
    switch (type) {
    case PduType::keepAlive: {
        // Only the PDU size tells the two heartbeat forms apart.
        if (pduSizeField == 11)
            return KeepAlive { pdu.u16(), false };
        if (pduSizeField == 13)
            return KeepAlive { pdu.u32(), true };
        throw ProtocolError("keep-alive of unexpected size");
    }
    case PduType::commandNoResponse:
    case PduType::command:
    case PduType::response:
    case PduType::notification:
    case PduType::notification2:
        break;
    }
    const auto size = pdu.u32();
    // The size includes its own 4 bytes, so size - 4 is the body; checking size < 4 first keeps
    // that subtraction from wrapping.
    if (size < 4 || size - 4 > pdu.remaining())
        throw ProtocolError("message size " + std::to_string(size) + " does not fit its PDU");
    // The whole body is taken from the PDU before parsing, so the PDU reader lands on the next
    // message even when the body holds trailing parameter bytes or is skipped.
    Reader body(pdu.take(size - 4));
    switch (type) {
    case PduType::commandNoResponse:
    case PduType::command: {
        // A size of exactly 17 means a command with no parameter bytes.
        if (size < commandFixedSize)
            throw ProtocolError("command too short");
        Command c;
        c.handle = body.u32();
        c.targetONo = body.u32();
        c.method.defLevel = body.u16();
        c.method.methodIndex = body.u16();
        c.parameterCount = body.u8();
        // Whatever follows the fixed fields is kept as raw parameter bytes; parameterCount is not
        // checked against them.
        auto rest = body.take(body.remaining());
        c.parameters.assign(rest.begin(), rest.end());
        return c;
    }
    case PduType::response: {
        if (size < responseFixedSize)
            throw ProtocolError("response too short");
        Response r;
        r.handle = body.u32();
        r.status = body.u8();
        r.parameterCount = body.u8();
        auto rest = body.take(body.remaining());
        r.parameters.assign(rest.begin(), rest.end());
        return r;
    }
    default:
        // Notification bodies were already consumed by the take above, so returning an empty value
        // skips them.
        return Notification {};
    }
}

} // namespace

Bytes encodeCommands(std::span<const Command> commands, PduType type)
{
    auto out = startPdu(type);
    for (const auto& c : commands) {
        // The message size counts the fixed part, so a command with 3 parameter bytes gets size
        // 20.
        put32(out, std::uint32_t(commandFixedSize + c.parameters.size()));
        put32(out, c.handle);
        put32(out, c.targetONo);
        put16(out, c.method.defLevel);
        put16(out, c.method.methodIndex);
        put8(out, c.parameterCount);
        out.insert(out.end(), c.parameters.begin(), c.parameters.end());
    }
    return finishPdu(std::move(out), commands.size());
}

Bytes encodeResponses(std::span<const Response> responses)
{
    auto out = startPdu(PduType::response);
    for (const auto& r : responses) {
        put32(out, std::uint32_t(responseFixedSize + r.parameters.size()));
        put32(out, r.handle);
        put8(out, r.status);
        put8(out, r.parameterCount);
        out.insert(out.end(), r.parameters.begin(), r.parameters.end());
    }
    return finishPdu(std::move(out), responses.size());
}

Bytes encodeKeepAlive(KeepAlive keepAlive)
{
    auto out = startPdu(PduType::keepAlive);
    if (keepAlive.inMilliseconds)
        put32(out, keepAlive.heartbeat);
    else
        put16(out, std::uint16_t(std::min<std::uint32_t>(keepAlive.heartbeat, 0xFFFF)));
    return finishPdu(std::move(out), 1);
}

Bytes encodeNotification(std::uint32_t emitterONo, MethodId eventId, std::span<const std::uint8_t> data)
{
    auto out = startPdu(PduType::notification2);
    // 13 covers the size field (4), emitter object number (4), event defLevel and index (2 each)
    // and a zero parameter count (1).
    put32(out, std::uint32_t(13 + data.size()));
    put32(out, emitterONo);
    put16(out, eventId.defLevel);
    put16(out, eventId.methodIndex);
    put8(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return finishPdu(std::move(out), 1);
}

void appendOcaString(Bytes& out, std::string_view utf8)
{
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
    std::size_t codePoints = 0;
    // Counts code points, not bytes: "é" is two bytes but one code point, so its prefix is 1.
    for (std::size_t i = 0; i < bytes.size(); ++codePoints) {
        auto n = sequenceLength(bytes[i]);
        if (n == 0 || n > bytes.size() - i || !validSequence(bytes.subspan(i, n)))
            throw ProtocolError("string is not valid UTF-8");
        i += n;
    }
    if (codePoints > 0xFFFF)
        throw ProtocolError("string too long");
    // The prefix is written only after the whole string passed validation, so a failure leaves
    // `out` unchanged.
    put16(out, std::uint16_t(codePoints));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::string readOcaString(std::span<const std::uint8_t> bytes, std::size_t& offset)
{
    Reader reader(bytes, offset);
    const auto codePoints = reader.u16();
    const auto begin = reader.offset();
    std::size_t end = begin;
    // The u16 prefix counts code points, so the byte length is found by walking that many UTF-8
    // sequences.
    for (std::size_t i = 0; i < codePoints; ++i) {
        if (end >= bytes.size())
            throw ProtocolError("string runs past its message");
        auto n = sequenceLength(bytes[end]);
        if (n == 0)
            throw ProtocolError("string is not valid UTF-8");
        if (n > bytes.size() - end)
            throw ProtocolError("string runs past its message");
        if (!validSequence(bytes.subspan(end, n)))
            throw ProtocolError("string is not valid UTF-8");
        end += n;
    }
    // `offset` moves only after the whole string validated; a throw leaves it where it was.
    offset = end;
    return std::string(reinterpret_cast<const char*>(bytes.data() + begin), end - begin);
}

Pdu decodePdu(std::span<const std::uint8_t> bytes)
{
    Reader header(bytes);
    if (header.u8() != ocp1SyncValue)
        throw ProtocolError("wrong sync byte");
    // Any version at or above 1 is accepted.
    if (header.u16() < protocolVersion)
        throw ProtocolError("unsupported protocol version");
    const auto size = header.u32();
    // At least 9 (the header after the sync byte), at most the cap, and exactly the length of the
    // span given.
    if (size < ocp1HeaderSize - 1 || size > ocp1MaxPduSize || std::size_t(size) + 1 != bytes.size())
        throw ProtocolError("bad PDU size " + std::to_string(size));
    const auto rawType = header.u8();
    if (rawType > std::uint8_t(PduType::notification2))
        throw ProtocolError("unknown PDU type " + std::to_string(rawType));
    Pdu pdu { PduType(rawType), {} };
    const auto count = header.u16();
    if (pdu.type == PduType::keepAlive && count != 1)
        throw ProtocolError("keep-alive must carry one message");
    // Each message takes at least four bytes, so a count the PDU cannot hold is refused
    // before anything is reserved for it.
    if (pdu.type != PduType::keepAlive && std::size_t(count) * 4 > header.remaining())
        throw ProtocolError("message count does not fit its PDU");
    pdu.messages.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        pdu.messages.push_back(decodeMessage(pdu.type, header, size));
    // Bytes left after the last counted message mean the count and size disagree.
    if (header.remaining() != 0)
        throw ProtocolError("PDU size does not match its messages");
    return pdu;
}

void Ocp1Decoder::feed(std::span<const std::uint8_t> bytes)
{
    // Once framing is lost, later bytes cannot be placed, so the decoder refuses them for good.
    if (failed_)
        throw ProtocolError("stream already broken");
    // Drop what earlier PDUs used before growing, so the buffer stays near one PDU.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= 65536)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<std::uint32_t> Ocp1Decoder::announcedPduSize() const
{
    // The size sits at bytes 3–6, so nothing is read until all 10 header bytes are there.
    if (buffered() < ocp1HeaderSize)
        return std::nullopt;
    const auto* h = buffer_.data() + start_;
    return (std::uint32_t(h[3]) << 24) | (std::uint32_t(h[4]) << 16) | (std::uint32_t(h[5]) << 8) | h[6];
}

// Refuses a broken header as soon as its bytes are there, before waiting for (or making
// room for) the body that it announces.
void Ocp1Decoder::checkHeader() const
{
    if (buffered() >= 1 && buffer_[start_] != ocp1SyncValue)
        throw ProtocolError("wrong sync byte");
    if (auto size = announcedPduSize(); size && (*size < ocp1HeaderSize - 1 || *size > ocp1MaxPduSize))
        throw ProtocolError("bad PDU size " + std::to_string(*size));
}

std::optional<Pdu> Ocp1Decoder::next()
{
    if (failed_)
        throw ProtocolError("stream already broken");
    try {
        // Checks the header before the body's bytes are awaited, so a size of 2 GiB is refused at
        // once.
        checkHeader();
        auto size = announcedPduSize();
        if (!size || buffered() < std::size_t(*size) + 1)
            return std::nullopt;
        std::span<const std::uint8_t> whole(buffer_.data() + start_, std::size_t(*size) + 1);
        auto pdu = decodePdu(whole);
        // The buffer moves past the PDU only after it decoded; a throw leaves it in place and
        // marks the decoder failed.
        start_ += whole.size();
        return pdu;
    } catch (...) {
        failed_ = true;
        throw;
    }
}

std::size_t Ocp1Decoder::bytesWanted() const
{
    auto size = announcedPduSize();
    // Before the header is complete, only the header's remaining bytes are asked for: with 4
    // buffered, 6.
    if (!size)
        return ocp1HeaderSize - buffered();
    // Capped at the maximum so an oversized announced size never asks for more than that; a size
    // of 20 with 10 bytes buffered wants 21 − 10 = 11.
    const auto whole = std::size_t(std::min(*size, ocp1MaxPduSize)) + 1;
    return whole > buffered() ? whole - buffered() : 0;
}

} // namespace aes70

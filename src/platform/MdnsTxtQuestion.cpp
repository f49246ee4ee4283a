/*
 * Builds the wire form of a one-question TXT query and reads a response back to find the TXT
 * answer for a name. Reader walks the packet with a bounds-checked cursor whose failure sticks, so
 * callers read a whole record and check ok() once. sameName compares names label by label with
 * ASCII letters folded to lower case.
 */
#include "platform/MdnsTxtQuestion.h"

#include <algorithm>
#include <cstddef>

namespace platform {

namespace {

constexpr std::uint16_t typeTxt = 16;
constexpr std::uint16_t classIn = 1;
constexpr std::size_t headerSize = 12;
constexpr std::size_t maxLabel = 63;
constexpr std::size_t maxName = 255; // on the wire, with the length bytes and the final zero

// Writes big-endian, as DNS fields are.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

// Reads the packet from the front; any read past its end fails it for good.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet)
        : packet_(packet)
    {
    }
    bool ok() const noexcept { return ok_; }
    std::size_t at() const noexcept { return at_; }
    std::uint16_t u16()
    {
        // On a short read the value is 0 and the reader stays failed; callers go by ok(), not by
        // the value.
        if (!has(2))
            return 0;
        const auto value = std::uint16_t(packet_[at_] << 8 | packet_[at_ + 1]);
        at_ += 2;
        return value;
    }
    void skip(std::size_t count)
    {
        if (has(count))
            at_ += count;
    }
    std::span<const std::uint8_t> bytes(std::size_t count)
    {
        if (!has(count))
            return {};
        auto part = packet_.subspan(at_, count);
        at_ += count;
        return part;
    }
    // A name, following compression pointers. Each pointer must lead to before the labels
    // read since the last one (as a compressor writes them: to a name written earlier), so a
    // chain of them ends.
    std::optional<DnsName> name()
    {
        DnsName labels;
        // Starts at 1 for the final zero byte, so the 255 limit counts the name as it would be on
        // the wire, across all jumps.
        std::size_t length = 1;
        std::size_t cursor = at_;
        std::size_t segment = at_; // where the labels read since the last jump begin
        bool jumped = false;
        for (;;) {
            if (cursor >= packet_.size())
                return fail();
            const std::uint8_t size = packet_[cursor];
            if ((size & 0xC0) == 0xC0) {
                if (cursor + 1 >= packet_.size())
                    return fail();
                const std::size_t target = std::size_t(size & 0x3F) << 8 | packet_[cursor + 1];
                // Jumps only go backward, so a loop of pointers fails. For example, a name at
                // offset 40 pointing to 12 is taken; if the labels at 12 then point to 30, 30 >=
                // 12 fails it.
                if (target >= segment)
                    return fail();
                // The reader resumes just after the first pointer; later jumps do not move it.
                if (!jumped)
                    at_ = cursor + 2;
                jumped = true;
                cursor = segment = target;
                continue;
            }
            if (size & 0xC0)
                return fail(); // the extended label types are not in use
            if (size == 0) {
                if (!jumped)
                    at_ = cursor + 1;
                return labels;
            }
            length += 1 + size;
            if (length > maxName || cursor + 1 + size > packet_.size())
                return fail();
            labels.emplace_back(reinterpret_cast<const char*>(packet_.data() + cursor + 1), size);
            cursor += 1 + size;
        }
    }

private:
    bool has(std::size_t count)
    {
        // at_ never exceeds the packet size, so this subtraction cannot wrap.
        if (ok_ && count <= packet_.size() - at_)
            return true;
        ok_ = false;
        return false;
    }
    std::nullopt_t fail()
    {
        ok_ = false;
        return std::nullopt;
    }

    std::span<const std::uint8_t> packet_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

bool sameName(const DnsName& a, const DnsName& b)
{
    // Only ASCII letters fold; other bytes must match exactly, and names with differing label
    // counts differ.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const std::string& x, const std::string& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [&](char p, char q) { return lower(p) == lower(q); });
    });
}

} // namespace

std::vector<std::uint8_t> encodeTxtQuestion(std::uint16_t id, const DnsName& name)
{
    std::vector<std::uint8_t> out;
    put16(out, id);
    put16(out, 0); // a standard query
    put16(out, 1); // one question
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // Example: {"amp-1", "local"} gives length 1 + 6 + 6 = 13 and a 29-byte question: 12 header
    // bytes, 13 of name, 4 of type and class.
    std::size_t length = 1;
    for (const auto& label : name) {
        length += 1 + label.size();
        // An empty or over-long label, or a name past 255 bytes, gives an empty result rather than
        // a shortened name.
        if (label.empty() || label.size() > maxLabel || length > maxName)
            return {};
        out.push_back(std::uint8_t(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    if (name.empty())
        return {};
    out.push_back(0);
    put16(out, typeTxt);
    put16(out, classIn);
    return out;
}

std::optional<std::vector<std::uint8_t>> txtAnswerIn(
    std::span<const std::uint8_t> packet, std::uint16_t id, const DnsName& name)
{
    if (packet.size() < headerSize)
        return std::nullopt;
    Reader in(packet);
    const auto packetId = in.u16();
    const auto flags = in.u16();
    const auto questions = in.u16();
    const auto answers = in.u16();
    in.skip(4); // authority and additional records are not looked at
    // QR is the top bit, the opcode sits in bits 11 to 14 and the response code in the low four
    // bits; only a successful standard-query response to this id is read further.
    const bool response = flags & 0x8000;
    const auto opcode = (flags >> 11) & 0xF;
    const auto rcode = flags & 0xF;
    if (packetId != id || !response || opcode != 0 || rcode != 0)
        return std::nullopt;
    // Questions are stepped over (name, then type and class); a malformed one stops both loops
    // through ok(), giving none.
    for (unsigned i = 0; i < questions && in.ok(); ++i) {
        in.name();
        in.skip(4);
    }
    for (unsigned i = 0; i < answers && in.ok(); ++i) {
        auto owner = in.name();
        const auto type = in.u16();
        const auto klass = in.u16() & 0x7FFF; // without mDNS's cache-flush bit
        in.skip(4); // TTL
        const auto size = in.u16();
        const auto data = in.bytes(size);
        // A malformed record ends the search even when a later one would match; the first matching
        // TXT record wins.
        if (!in.ok() || !owner)
            return std::nullopt;
        if (type == typeTxt && klass == classIn && sameName(*owner, name))
            return std::vector<std::uint8_t>(data.begin(), data.end());
    }
    return std::nullopt;
}

} // namespace platform

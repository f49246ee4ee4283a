#include "platform/MdnsMessage.h"

#include <algorithm>
#include <cstddef>

namespace platform {

namespace {

constexpr std::uint16_t typeTxt = 16;
constexpr std::uint16_t classIn = 1;
constexpr std::size_t headerSize = 12;
constexpr std::size_t maxLabel = 63;
constexpr std::size_t maxName = 255; // on the wire, with the length bytes and the final zero

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(std::uint8_t(value >> 8));
    out.push_back(std::uint8_t(value));
}

// Reads the packet from the front; any read past its end fails it for good.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> packet, std::size_t at = 0)
        : packet_(packet)
        , at_(at)
    {
    }
    bool ok() const noexcept { return ok_; }
    std::size_t at() const noexcept { return at_; }
    std::uint32_t u32()
    {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }
    std::uint16_t u16()
    {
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
                if (target >= segment)
                    return fail();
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

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool sameName(const DnsName& a, const DnsName& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const std::string& x, const std::string& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) { return lower(p) == lower(q); });
    });
}

} // namespace

DnsName lowerCase(DnsName name)
{
    for (auto& label : name)
        std::transform(label.begin(), label.end(), label.begin(), lower);
    return name;
}

std::vector<std::uint8_t> encodeTxtQuestion(std::uint16_t id, const DnsName& name)
{
    std::vector<std::uint8_t> out;
    put16(out, id);
    put16(out, 0); // a standard query
    put16(out, 1); // one question
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    std::size_t length = 1;
    for (const auto& label : name) {
        length += 1 + label.size();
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

namespace {

struct Header {
    std::uint16_t id = 0;
    unsigned questions = 0;
    unsigned records[3] {}; // answer, authority, additional
};

// The header of a standard response, with the questions skipped; none when it is not one.
std::optional<Header> responseHeader(Reader& in)
{
    Header header;
    header.id = in.u16();
    const auto flags = in.u16();
    header.questions = in.u16();
    for (auto& count : header.records)
        count = in.u16();
    const bool response = flags & 0x8000;
    const auto opcode = (flags >> 11) & 0xF;
    const auto rcode = flags & 0xF;
    if (!in.ok() || !response || opcode != 0 || rcode != 0)
        return std::nullopt;
    for (unsigned i = 0; i < header.questions && in.ok(); ++i) {
        in.name();
        in.skip(4);
    }
    return header;
}

struct RawRecord {
    DnsName owner;
    std::uint16_t type = 0;
    std::uint16_t klass = 0; // without mDNS's cache-flush bit
    bool cacheFlush = false;
    std::uint32_t ttl = 0;
    std::size_t dataAt = 0;
    std::span<const std::uint8_t> data;
};

// Calls `seen` with each of the first `count` records from the reader's place; `seen` returns
// true to stop. False when a record is not well formed.
template <typename Seen> bool forEachRecord(Reader& in, unsigned count, Seen seen)
{
    for (unsigned i = 0; i < count; ++i) {
        RawRecord record;
        auto owner = in.name();
        record.type = in.u16();
        const auto klass = in.u16();
        record.klass = klass & 0x7FFF;
        record.cacheFlush = klass & 0x8000;
        record.ttl = in.u32();
        const auto size = in.u16();
        record.dataAt = in.at();
        record.data = in.bytes(size);
        if (!in.ok() || !owner)
            return false;
        record.owner = std::move(*owner);
        if (seen(record))
            return true;
    }
    return true;
}

// The SRV data of `record`: its port and target, the target within the data (it may point
// back into the packet).
bool readSrv(std::span<const std::uint8_t> packet, const RawRecord& record, MdnsRecord& out)
{
    Reader in(packet, record.dataAt);
    in.skip(4); // priority and weight: a device has one target
    out.port = in.u16();
    auto target = in.name();
    if (!in.ok() || !target || in.at() != record.dataAt + record.data.size())
        return false;
    out.target = std::move(*target);
    return true;
}

} // namespace

std::optional<std::vector<std::uint8_t>> txtAnswerIn(
    std::span<const std::uint8_t> packet, std::uint16_t id, const DnsName& name)
{
    if (packet.size() < headerSize)
        return std::nullopt;
    Reader in(packet);
    const auto header = responseHeader(in);
    if (!header || header->id != id)
        return std::nullopt;
    std::optional<std::vector<std::uint8_t>> found;
    // Only the answer section: authority and additional records are not looked at.
    const bool whole = forEachRecord(in, header->records[0], [&](const RawRecord& record) {
        if (record.type == typeTxt && record.klass == classIn && sameName(record.owner, name))
            found.emplace(record.data.begin(), record.data.end());
        return found.has_value();
    });
    if (!whole)
        return std::nullopt;
    return found;
}

std::vector<MdnsRecord> recordsIn(std::span<const std::uint8_t> packet)
{
    std::vector<MdnsRecord> records;
    if (packet.size() < headerSize)
        return records;
    Reader in(packet);
    const auto header = responseHeader(in);
    if (!header)
        return records;
    const unsigned count = header->records[0] + header->records[1] + header->records[2];
    bool bad = false;
    const bool whole = forEachRecord(in, count, [&](RawRecord& record) {
        if (record.klass != classIn)
            return false;
        MdnsRecord out;
        out.type = MdnsRecord::Type(record.type);
        switch (out.type) {
        case MdnsRecord::Type::a:
        case MdnsRecord::Type::aaaa:
            if (record.data.size() != (out.type == MdnsRecord::Type::a ? 4u : 16u))
                return bad = true;
            out.data.assign(record.data.begin(), record.data.end());
            break;
        case MdnsRecord::Type::txt:
            out.data.assign(record.data.begin(), record.data.end());
            break;
        case MdnsRecord::Type::srv:
            if (!readSrv(packet, record, out))
                return bad = true;
            break;
        default:
            return false;
        }
        out.owner = std::move(record.owner);
        out.cacheFlush = record.cacheFlush;
        out.ttl = record.ttl;
        records.push_back(std::move(out));
        return false;
    });
    if (!whole || bad)
        records.clear();
    return records;
}

} // namespace platform

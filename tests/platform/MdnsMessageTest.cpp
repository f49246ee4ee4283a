// One-shot TXT questions and the answers devices send back, as bytes on the wire.
#include "platform/MdnsMessage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using platform::DnsName;
using platform::encodeTxtQuestion;
using platform::MdnsRecord;
using platform::recordsIn;
using platform::txtAnswerIn;

namespace {

using Bytes = std::vector<std::uint8_t>;

const DnsName stageLeft { "Stage Left", "_oca", "_tcp", "local" };

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
// Each label becomes its length byte followed by its bytes, and a zero byte ends the name; nothing
// is compressed.
Bytes name(const DnsName& labels)
{
    Bytes out;
    for (const auto& label : labels)
        out = out + Bytes { std::uint8_t(label.size()) } + text(label);
    return out + Bytes { 0 };
}
// Builds the 12-byte DNS header in big-endian order: id, flags, question and answer counts, then
// zero authority and additional counts.
Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions, std::uint16_t answers)
{
    return { std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(flags >> 8), std::uint8_t(flags),
        std::uint8_t(questions >> 8), std::uint8_t(questions), std::uint8_t(answers >> 8), std::uint8_t(answers), 0, 0,
        0, 0 };
}
// A record after its owner name: type, class, TTL 10, the data.
Bytes record(std::uint16_t type, std::uint16_t klass, const Bytes& data)
{
    // The TTL bytes 0, 0, 0, 10 give 10 s, and the data length is written big-endian before the
    // data.
    return Bytes { std::uint8_t(type >> 8), std::uint8_t(type), std::uint8_t(klass >> 8), std::uint8_t(klass), 0, 0, 0,
        10, std::uint8_t(data.size() >> 8), std::uint8_t(data.size()) }
    + data;
}
const Bytes txt = text("\x0cmodel=QYRA-8");
const Bytes question = name(stageLeft) + Bytes { 0, 16, 0, 1 };
// What avahi-daemon sends back to a one-shot question: the question repeated, then the answer
// with its owner name pointing at the question's.
const Bytes answer = header(0x1234, 0x8400, 1, 1) + question + Bytes { 0xC0, 12 } + record(16, 1, txt);

TEST(MdnsMessage, QuestionIsOneTxtQuestionFromAPlainQuerier)
{
    // The expected question is a header with id 0x1234, flags 0, one question and no answers,
    // followed by the question bytes.
    EXPECT_EQ(encodeTxtQuestion(0x1234, stageLeft), header(0x1234, 0, 1, 0) + question);
    const std::string longest(63, 'x');
    EXPECT_FALSE(encodeTxtQuestion(1, { longest, "local" }).empty());

    struct Case {
        const char* what;
        DnsName name;
    };
    // Encoding gives empty bytes for each of these names. As a worked number, four 63-byte labels
    // take 4 × 64 + 1 = 257 bytes, past the 255 limit.
    const Case unsendable[] = {
        { "no labels", {} },
        { "an empty label", { "Stage Left", "", "local" } },
        { "a label over 63 bytes", { longest + "x", "local" } },
        { "a name over 255 bytes", { longest, longest, longest, longest } },
    };
    for (const auto& c : unsendable)
        EXPECT_TRUE(encodeTxtQuestion(1, c.name).empty()) << c.what;
}

TEST(MdnsMessage, AnswerGivesTheTxtDataOfTheNameAsked)
{
    struct Case {
        const char* what;
        Bytes packet;
        DnsName asked;
        std::optional<Bytes> expected;
    };
    // Class 0x8001 is class 1 with its top bit set.
    const Bytes answerWithFlush
        = header(0x1234, 0x8400, 1, 1) + question + Bytes { 0xC0, 12 } + record(16, 0x8001, txt);
    // There is no question here, and the first answer belongs to another name, so the reader must
    // skip a whole record to reach the one asked for.
    const Bytes otherFirst = header(0x1234, 0x8400, 0, 2) + name({ "Stage Right", "_oca", "_tcp", "local" })
        + record(16, 1, text("\x03x=1")) + name(stageLeft) + record(16, 1, txt);
    const Bytes srvOnly = header(0x1234, 0x8400, 0, 1) + name(stageLeft) + record(33, 1, Bytes(8, 0));
    // At offset 12, a pointer to offset 12 names itself and can never end.
    const Bytes pointerToItself = header(0x1234, 0x8400, 0, 1) + Bytes { 0xC0, 12 } + record(16, 1, txt);
    // The pointer at offset 12 leads to the zero byte at 14, a complete root name, yet pointing
    // forward is still refused.
    const Bytes pointerForward = header(0x1234, 0x8400, 0, 1) + Bytes { 0xC0, 14, 0 } + record(16, 1, txt);
    // The first label points past the second, which points back: a loop through two labels.
    const Bytes pointerLoop = header(0x1234, 0x8400, 0, 1) + Bytes { 1, 'a', 0xC0, 12 } + record(16, 1, txt);
    // 0x41 has top bits 01, so it is neither a plain length nor a pointer.
    const Bytes extendedLabel = header(0x1234, 0x8400, 0, 1) + Bytes { 0x41, 0 } + record(16, 1, txt);
    // The record claims 200 data bytes, but only the TXT data follows.
    const Bytes dataPastTheEnd
        = header(0x1234, 0x8400, 0, 1) + name(stageLeft) + Bytes { 0, 16, 0, 1, 0, 0, 0, 10, 0, 200 } + txt;
    Bytes query = answer;
    query[2] = 0; // QR clear
    Bytes refused = answer;
    // This puts a non-zero response code in the low bits of byte 3; code 5 is REFUSED.
    refused[3] = 0x05;

    const Case cases[] = {
        { "the device's answer", answer, stageLeft, txt },
        { "names compare without case", answer, { "STAGE LEFT", "_OCA", "_tcp", "Local" }, txt },
        { "mDNS's cache-flush bit", answerWithFlush, stageLeft, txt },
        { "another name's record first", otherFirst, stageLeft, txt },
        { "another name", answer, { "Stage", "_oca", "_tcp", "local" }, std::nullopt },
        { "another id", header(0x4321, 0x8400, 1, 1) + question + Bytes { 0xC0, 12 } + record(16, 1, txt), stageLeft,
            std::nullopt },
        { "a question, not an answer", query, stageLeft, std::nullopt },
        { "an error answer", refused, stageLeft, std::nullopt },
        { "no TXT record", srvOnly, stageLeft, std::nullopt },
        { "a pointer to itself", pointerToItself, stageLeft, std::nullopt },
        { "a pointer forward", pointerForward, stageLeft, std::nullopt },
        { "a loop of pointers", pointerLoop, { "a" }, std::nullopt },
        { "an extended label type", extendedLabel, stageLeft, std::nullopt },
        { "data past the end", dataPastTheEnd, stageLeft, std::nullopt },
        { "nothing", {}, stageLeft, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(txtAnswerIn(c.packet, 0x1234, c.asked), c.expected) << c.what;
}

TEST(MdnsMessage, CutAnswerGivesNothingAtAnyLength)
{
    // Every prefix shorter than the full answer, from empty to one byte short, must give nothing
    // rather than a partial answer.
    for (std::size_t size = 0; size < answer.size(); ++size)
        EXPECT_EQ(txtAnswerIn(std::span(answer.data(), size), 0x1234, stageLeft), std::nullopt) << size;
}

// A device's announcement, as avahi-daemon sends it: its TXT and SRV records, and its host's
// addresses as additional records; names compressed where they repeat.
Bytes headerWithSections(std::uint16_t flags, std::uint16_t answers, std::uint16_t additional)
{
    // Counts go only in the low byte, so at most 255 per section; the id and the question count
    // are zero.
    return { 0, 0, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, 0, 0, std::uint8_t(answers), 0, 0, 0,
        std::uint8_t(additional) };
}
// The port bytes 0xC3 0xD2 give 195 × 256 + 210 = 50130.
const Bytes port50130 = { 0, 0, 0, 0, 0xC3, 0xD2 }; // priority, weight, port
// "amp-1" and then the pointer to "local" in the owner name at 12: "Stage Left" (11 bytes),
// "_oca" (5), "_tcp" (5).
const Bytes amp1Local = { 5, 'a', 'm', 'p', '-', '1', 0xC0, 33 };
// The counts 2 and 4 put TXT and SRV in the answers and put PTR, A, AAAA and the class-3 record in
// the additional section. Only the AAAA record uses class 1 without the flush bit.
const Bytes announcement = headerWithSections(0x8400, 2, 4) + name(stageLeft) + record(16, 0x8001, txt)
    + Bytes { 0xC0, 12 } + record(33, 0x8001, port50130 + amp1Local) // SRV
    + Bytes { 0xC0, 12 } + record(12, 1, Bytes { 0xC0, 12 }) // PTR: not kept
    + amp1Local + record(1, 0x8001, Bytes { 198, 51, 100, 2 }) // A
    + amp1Local + record(28, 1, Bytes { 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }) // AAAA
    + amp1Local + record(1, 3, Bytes { 10, 0, 0, 1 }); // class CH: not kept

TEST(MdnsMessage, RecordsOfAResponseAreReadFromEverySection)
{
    const DnsName host { "amp-1", "local" };
    // TXT, SRV and A carry the flush bit and AAAA does not; the PTR and class-3 records do not
    // appear at all.
    const std::vector<MdnsRecord> expected {
        { stageLeft, MdnsRecord::Type::txt, true, 10, txt, {}, 0 },
        { stageLeft, MdnsRecord::Type::srv, true, 10, {}, host, 50130 },
        { host, MdnsRecord::Type::a, true, 10, { 198, 51, 100, 2 }, {}, 0 },
        { host, MdnsRecord::Type::aaaa, false, 10, { 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, {}, 0 },
    };
    EXPECT_EQ(recordsIn(announcement), expected);
    EXPECT_EQ(recordsIn(answer).size(), 1u) << "a one-shot answer is a response too";
}

TEST(MdnsMessage, MalformedOrNonResponsePacketGivesNoRecords)
{
    struct Case {
        const char* what;
        Bytes packet;
    };
    Bytes probe = announcement;
    probe[2] = 0; // QR clear: a question, whose records are only proposed
    Bytes refused = announcement;
    refused[3] = 0x03;
    // In the first two target cases, the label "amp" claims 5 bytes but has only 3, and the name
    // "a" ends with two data bytes left over; both must be refused.
    const auto srvWith
        = [](const Bytes& data) { return headerWithSections(0x8400, 1, 0) + name(stageLeft) + record(33, 1, data); };
    const auto aWith = [](const Bytes& data) {
        return headerWithSections(0x8400, 1, 0) + name({ "amp-1", "local" }) + record(1, 1, data);
    };
    // The offsets for the self-pointing target are: the header's 12 bytes plus the 28-byte name
    // reach 40, the record's fixed fields end at 50, and priority, weight and port end at 56. A
    // target pointer to 56 therefore points at itself.
    const Case cases[] = {
        { "a probe", probe },
        { "an error response", refused },
        { "an SRV target past its data", srvWith(port50130 + Bytes { 5, 'a', 'm', 'p' }) },
        { "an SRV target short of its data", srvWith(port50130 + Bytes { 1, 'a', 0, 0 }) },
        { "an SRV target pointing at itself", srvWith(port50130 + Bytes { 0xC0, 56 }) },
        { "an SRV record without a target", srvWith(port50130) },
        { "an A record of five bytes", aWith({ 1, 2, 3, 4, 5 }) },
        { "an AAAA record of four bytes",
            headerWithSections(0x8400, 1, 0) + name({ "h", "local" }) + record(28, 1, Bytes { 1, 2, 3, 4 }) },
        { "more records counted than sent", headerWithSections(0x8400, 3, 0) + name(stageLeft) + record(16, 1, txt) },
    };
    // Empty is expected even where a valid record comes first, as in the count case, so a packet
    // gives all its records or none.
    for (const auto& c : cases)
        EXPECT_TRUE(recordsIn(c.packet).empty()) << c.what;
    // Every cut of the announcement must give nothing, including cuts that fall after complete
    // records.
    for (std::size_t size = 0; size < announcement.size(); ++size)
        EXPECT_TRUE(recordsIn(std::span(announcement.data(), size)).empty()) << "cut at " << size;
}

} // namespace

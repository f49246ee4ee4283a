/*
 * Checks the OCP.1 codec against one reference GetDeviceName exchange and against hand-built byte
 * streams. Encoders return whole PDUs as Bytes. Ocp1Decoder accepts bytes sliced any way through
 * feed(), returns each complete Pdu from next() and keeps any partial input buffered. Malformed
 * framing must raise ProtocolError and leave the decoder failing on every later call.
 * decodeDeviceName and StatusError are checked for the strings they accept and produce.
 */
#include "aes70/Ocp1Codec.h"
#include "aes70/DeviceManager.h"
#include "aes70/Ocp1Errors.h"
#include "support/Hex.h"

#include <gtest/gtest.h>

#include <string>

using namespace aes70;

namespace {

using testsupport::hex;

// The reference exchange: GetDeviceName with handle 0, answered with "Stage-Left".
const Bytes referenceCommand = hex("3b 0001 0000001a 01 0001 00000011 00000000 00000001 0003 0004 00");
const Bytes referenceResponse = hex("3b 0001 0000001f 03 0001 00000016 00000000 00 01 000a 53746167652d4c656674");

// Feeds `bytes` in slices of `chunk` and drains next() after every slice, so a PDU that completes
// mid-stream is collected as soon as its last byte arrives. `chunk` must be non-zero, or `at`
// never advances.
std::vector<Pdu> feedAll(Ocp1Decoder& decoder, const Bytes& bytes, std::size_t chunk)
{
    std::vector<Pdu> pdus;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // The last slice is cut to what remains: 10 bytes with chunk 3 give slices of 3, 3, 3 and
        // 1.
        decoder.feed(std::span(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
        // next() yields nothing while a PDU is incomplete, which ends the drain until more bytes
        // are fed.
        while (auto pdu = decoder.next())
            pdus.push_back(std::move(*pdu));
    }
    return pdus;
}

} // namespace

TEST(Ocp1Codec, EncodesGetDeviceNameByteForByte)
{
    Command command { 0, DeviceManager::objectNumber, DeviceManager::getDeviceName, 0, {} };
    // Encoding one command must reproduce the reference bytes exactly, header included.
    EXPECT_EQ(encodeCommands(std::span(&command, 1)), referenceCommand);
}

TEST(Ocp1Codec, DecodesTheReferenceResponseAndItsName)
{
    Ocp1Decoder decoder;
    auto pdus = feedAll(decoder, referenceResponse, referenceResponse.size());
    ASSERT_EQ(pdus.size(), 1u);
    ASSERT_EQ(pdus[0].type, PduType::response);
    ASSERT_EQ(pdus[0].messages.size(), 1u);
    const auto& response = std::get<Response>(pdus[0].messages[0]);
    EXPECT_EQ(response.handle, 0u);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(decodeDeviceName(response), "Stage-Left");
    // Re-encoding the decoded response must give back the same bytes, so decoding keeps everything
    // the encoder needs.
    EXPECT_EQ(encodeResponses(std::span(&response, 1)), referenceResponse);
}

TEST(Ocp1Codec, StringLengthCountsCodePointsNotBytes)
{
    Bytes out;
    appendOcaString(out, "Bühne🎛");
    // Two length bytes plus the UTF-8 text: B, h, n and e take one byte each, ü two and 🎛 four, 10
    // in all.
    EXPECT_EQ(out.size(), 2u + 10u);
    EXPECT_EQ(out[0], 0);
    // The length field holds 6, the number of code points, not the 10 bytes.
    EXPECT_EQ(out[1], 6);
    std::size_t offset = 0;
    EXPECT_EQ(readOcaString(out, offset), "Bühne🎛");
    EXPECT_EQ(offset, out.size());
    // The encoder refuses this input with ProtocolError rather than writing a length for it.
    EXPECT_THROW(appendOcaString(out, "\xC3"), ProtocolError);
}

TEST(Ocp1Codec, StreamingDecoderHandlesAnySplitAndKeepsTheRest)
{
    // Two PDUs back to back, then the first bytes of a third.
    Bytes stream = referenceResponse;
    auto keepAlive = encodeKeepAlive({ 5, false });
    stream.insert(stream.end(), keepAlive.begin(), keepAlive.end());
    stream.insert(stream.end(), referenceResponse.begin(), referenceResponse.begin() + 4);
    // Every slicing, from byte by byte to the whole stream at once, must yield the same two PDUs,
    // whether a cut falls inside a header or inside a body.
    for (std::size_t chunk : { std::size_t(1), std::size_t(3), std::size_t(10), std::size_t(33), stream.size() }) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        Ocp1Decoder decoder;
        auto pdus = feedAll(decoder, stream, chunk);
        ASSERT_EQ(pdus.size(), 2u);
        EXPECT_EQ(pdus[0].type, PduType::response);
        EXPECT_EQ(std::get<KeepAlive>(pdus[1].messages.at(0)), (KeepAlive { 5, false }));
        // The four bytes of the unfinished third PDU stay buffered, neither dropped nor parsed.
        EXPECT_EQ(decoder.buffered(), 4u);
        EXPECT_EQ(decoder.bytesWanted(), 6u); // the rest of the next header
        decoder.feed(std::span(referenceResponse).subspan(4, 6));
        // With 4 + 6 = 10 header bytes in, the decoder has read the PDU size from them and now
        // asks only for the rest of the body.
        EXPECT_EQ(decoder.bytesWanted(), referenceResponse.size() - 10);
    }
}

TEST(Ocp1Codec, SeveralMessagesInOnePduAndNotificationsAreRecognised)
{
    Response first { 7, 0, 0, {} };
    Response second { 8, 5, 0, {} };
    const Response both[] = { first, second };
    auto stream = encodeNotification(1, { 1, 1 }, Bytes { 1, 2, 3 });
    // encodeResponses packs the whole span into one PDU, which is why pdus[1] carries two
    // messages.
    auto responses = encodeResponses(both);
    stream.insert(stream.end(), responses.begin(), responses.end());
    auto millis = encodeKeepAlive({ 1500, true });
    stream.insert(stream.end(), millis.begin(), millis.end());

    Ocp1Decoder decoder;
    // Five-byte slices split headers and message boundaries across feeds.
    auto pdus = feedAll(decoder, stream, 5);
    ASSERT_EQ(pdus.size(), 3u);
    EXPECT_EQ(pdus[0].type, PduType::notification2);
    EXPECT_TRUE(std::holds_alternative<Notification>(pdus[0].messages.at(0)));
    ASSERT_EQ(pdus[1].messages.size(), 2u);
    EXPECT_EQ(std::get<Response>(pdus[1].messages[0]), first);
    EXPECT_EQ(std::get<Response>(pdus[1].messages[1]), second);
    EXPECT_EQ(std::get<KeepAlive>(pdus[2].messages.at(0)), (KeepAlive { 1500, true }));
}

TEST(Ocp1Codec, BadBytesFromAPeerAreFormatErrors)
{
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        { "wrong sync byte", "3c 0001 0000001f 03 0001" },
        { "protocol version 0", "3b 0000 0000000b 04 0001 0005" },
        { "PDU size below the header", "3b 0001 00000008 03 0001" },
        { "PDU size past the limit, refused from the header alone", "3b 0001 7fffffff 03 0001" },
        { "unknown PDU type", "3b 0001 00000009 09 0000" },
        { "message size overruns its PDU", "3b 0001 00000013 03 0001 000000ff 00000000 00 00" },
        { "message size below its own field", "3b 0001 0000000d 03 0001 00000002" },
        { "response shorter than its fixed fields", "3b 0001 0000000f 03 0001 00000006 0000" },
        { "message count the PDU cannot hold", "3b 0001 0000000d 03 ffff 0000000a" },
        { "bytes after the last message", "3b 0001 00000015 03 0001 0000000a 00000000 00 00 ffff" },
        { "keep-alive of an odd size", "3b 0001 0000000c 04 0001 000000" },
        { "keep-alive with two messages", "3b 0001 0000000b 04 0002 0005" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ocp1Decoder decoder;
        decoder.feed(hex(c.bytes));
        // Each case is fed whole in one call, so the error must come from bytes already buffered.
        // The oversized PDU must be refused from its header, without waiting for a body that never
        // comes.
        EXPECT_THROW(decoder.next(), ProtocolError);
        // The stream has lost its framing: it stays broken.
        EXPECT_THROW(decoder.next(), ProtocolError);
    }
}

TEST(Ocp1Codec, DeviceNameAnswerMustBeOneWholeString)
{
    struct Case {
        const char* what;
        std::uint8_t parameterCount;
        std::string parameters;
        bool valid;
    };
    const Case cases[] = {
        { "a name", 1, "0003 414243", true },
        { "the empty name", 1, "0000", true },
        { "no parameter", 0, "", false },
        { "length past the message", 1, "0009 4142", false },
        { "invalid UTF-8", 1, "0001 ff", false },
        { "a surrogate code point", 1, "0001 eda080", false },
        { "bytes after the name", 1, "0001 41 42", false },
        { "a length field cut short", 1, "00", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response response { 1, 0, c.parameterCount, hex(c.parameters) };
        // Only exactly one parameter that is one complete, valid string with nothing after it is
        // accepted; the empty string is valid.
        if (c.valid)
            EXPECT_NO_THROW(decodeDeviceName(response));
        else
            EXPECT_THROW(decodeDeviceName(response), ProtocolError);
    }
}

TEST(Ocp1Codec, StatusErrorTextNamesTheStatus)
{
    // Known codes are named, with the number in parentheses.
    EXPECT_STREQ(StatusError(5).what(), "Device answered with status BadONo (5)");
    EXPECT_STREQ(StatusError(16).what(), "Device answered with status OutOfMemory (16)");
    // A code with no name gets the "unknown status" wording instead.
    EXPECT_STREQ(StatusError(200).what(), "Device answered with unknown status 200");
    EXPECT_EQ(StatusError(8).status(), 8);
}

// TXT records as they come off the wire: length-prefixed strings, read into key/value pairs.
#include "platform/dnssd/AvahiDnsSdBrowser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platform::TxtRecord;
using platform::txtRecordFromWire;

namespace {

// The wire form of `strings`: each one preceded by its length in one byte.
std::string wire(const std::vector<std::string>& strings)
{
    // Appends each string after a single length byte taken from char(text.size()); the prefix
    // holds one byte, so the cases keep every string well under 256 bytes.
    std::string bytes;
    for (const auto& text : strings) {
        bytes.push_back(char(text.size()));
        bytes += text;
    }
    return bytes;
}

TEST(TxtRecordWire, ReadsPairsAndKeepsTheFirstOccurrenceOfAKey)
{
    // `what` names the case in the failure message; `strings` are the raw TXT strings in wire
    // order and `expected` is the record they should produce.
    struct Case {
        const char* what;
        std::vector<std::string> strings;
        TxtRecord expected;
    };
    const std::vector<Case> cases {
        { "pairs", { "model=QYRA-8", "serial=1" }, { { "model", "QYRA-8" }, { "serial", "1" } } },
        { "a repeated key: the first counts", { "model=QYRA-8", "serial=1", "model=OTHER" },
            { { "model", "QYRA-8" }, { "serial", "1" } } },
        { "a key without a value", { "flag", "model=QYRA-8" }, { { "flag", "" }, { "model", "QYRA-8" } } },
        { "an empty key is skipped", { "=x", "model=QYRA-8" }, { { "model", "QYRA-8" } } },
        { "a value holding '='", { "path=a=b" }, { { "path", "a=b" } } },
    };
    for (const auto& c : cases) {
        const auto bytes = wire(c.strings);
        const auto record = txtRecordFromWire(bytes.data(), bytes.size());
        // Stops at the first case that yields no record, because the dereference on the next line
        // needs one.
        ASSERT_TRUE(record) << c.what;
        EXPECT_EQ(*record, c.expected) << c.what;
    }
}

TEST(TxtRecordWire, RefusesAStringThatRunsPastTheEnd)
{
    // The one-byte prefix claims more bytes than follow it, so the reader must refuse the record
    // instead of reading past the buffer.
    const std::string bytes = "\x0cmodel=QYRA";
    EXPECT_FALSE(txtRecordFromWire(bytes.data(), bytes.size()));
}

} // namespace

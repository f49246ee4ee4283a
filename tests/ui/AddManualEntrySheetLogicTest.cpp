/*
 * Tests the manual-entry sheet logic. The free-standing tests cover trimming of the host text,
 * port parsing, field validity and the default fields. The ManualEntryAdd tests call addEntry and
 * cancel against a real registry built on a TestRuntime. Every value passed to setPresented is
 * recorded, so the tests can check that the sheet was closed exactly once, or not at all.
 */
#include "app/ui/AddManualEntrySheetLogic.h"

#include "RegistryFixture.h"

#include <gtest/gtest.h>

namespace {

using appui::AddManualEntryFields;
using discovery::TransportProtocol;

TEST(ManualEntryTrimming, RemovesSpaceSeparatorsAndTabsOnly)
{
    struct Case {
        std::string in, out;
    };
    // Only spaces and tabs at the two ends go, the Unicode space separators included. Line breaks
    // stop the trim, so " \r\n " keeps "\r\n".
    const Case cases[] = {
        { "  10.0.0.5  ", "10.0.0.5" },
        { "\t host\t", "host" },
        { "\u00A0\u2003name\u3000", "name" }, // no-break, em and ideographic spaces (Zs)
        { "\nhost\n", "\nhost\n" }, // line breaks stay
        { " \r\n ", "\r\n" },
        { "a b", "a b" }, // nothing inside is touched
        { "\u2028x\u2029", "\u2028x\u2029" }, // line and paragraph separators stay
        { "", "" },
        { "   ", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(appui::trimmedWhitespace(c.in), c.out) << "[" << c.in << "]";
}

TEST(ManualEntryPort, AcceptsAndRefusesAsDocumented)
{
    struct Case {
        std::string text;
        std::optional<std::int64_t> port;
    };
    // Accepted are an optional '+', leading zeros and surrounding spaces or tabs, within 1 to
    // 65535. A leading "\n" is refused because the trim keeps line breaks. Overlong values are
    // refused rather than wrapped.
    const Case cases[] = {
        { "65000", 65000 },
        { "+80", 80 },
        { "080", 80 },
        { " 80", 80 },
        { "\t8080  ", 8080 },
        { "1", 1 },
        { "65535", 65535 },
        { "0", std::nullopt },
        { "-0", std::nullopt },
        { "-1", std::nullopt },
        { "65536", std::nullopt },
        { "80 80", std::nullopt },
        { "8080a", std::nullopt },
        { "1e3", std::nullopt },
        { "", std::nullopt },
        { "+", std::nullopt },
        { "-", std::nullopt },
        { "+-80", std::nullopt },
        { "\u0668\u0660", std::nullopt }, // Arabic-Indic digits are not ASCII
        { "99999999999999999999", std::nullopt },
        { "-99999999999999999999", std::nullopt },
        { "9223372036854775807", std::nullopt },
        { "\n80", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(appui::parsedPort(c.text), c.port) << "[" << c.text << "]";
}

TEST(ManualEntryFields, ValidityNeedsAHostAndAPort)
{
    struct Case {
        std::string host, port;
        bool valid;
    };
    // "\n" counts as a host because trimming keeps it, and the host text is not checked as a name:
    // only emptiness after trimming and the port decide.
    const Case cases[] = {
        { "", "65000", false },
        { " \t ", "65000", false },
        { "host", "65000", true },
        { "host", "0", false },
        { "\n", "65000", true },
        { "fe80::1", "80", true },
        { "not even a host!", "1", true },
    };
    for (const auto& c : cases) {
        AddManualEntryFields fields { c.host, c.port };
        EXPECT_EQ(fields.isValid(), c.valid) << "[" << c.host << "] [" << c.port << "]";
    }
}

TEST(ManualEntryFields, StartWithTheDefaults)
{
    AddManualEntryFields fields;
    EXPECT_EQ(fields.hostname, "");
    EXPECT_EQ(fields.portText, "65000");
    EXPECT_EQ(fields.proto, TransportProtocol::tcp);
    EXPECT_FALSE(fields.isValid());
}

// runtime is declared before registry, so it is destroyed after it. TearDown first lets the
// registry's probe tasks end while the runtime still runs.
class ManualEntryAdd : public ::testing::Test {
protected:
    testsupport::TestRuntime runtime;
    testsupport::CapturingLogger logger;
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry = uitest::makeRegistry(runtime.executors(), &logger);
    void TearDown() override { uitest::releaseRegistry(runtime, registry); }
    std::vector<bool> presentedWrites;
    std::function<void(bool)> setPresented = [this](bool v) { presentedWrites.push_back(v); };
};

TEST_F(ManualEntryAdd, ValidEntryIsTrimmedAddedAndClosesTheSheet)
{
    // Both fields are trimmed: " 065000" parses to 65000, and the id joins the trimmed host, the
    // port and the protocol.
    AddManualEntryFields fields { "  10.0.0.5  ", " 065000", TransportProtocol::udp };
    EXPECT_TRUE(fields.addEntry(*registry, setPresented));
    ASSERT_EQ(registry->manualEntries().size(), 1u);
    const auto& entry = registry->manualEntries().begin()->second;
    EXPECT_EQ(entry.id, "manual:10.0.0.5:65000:udp");
    EXPECT_EQ(entry.name, "10.0.0.5");
    EXPECT_EQ(entry.source, discovery::ServiceSource::manual("10.0.0.5", 65000));
    EXPECT_EQ(presentedWrites, std::vector<bool> { false });
    // The registry starts the entry's probe.
    EXPECT_EQ(registry->deviceProbeStatuses().count(entry.id), 1u);
}

TEST_F(ManualEntryAdd, InvalidEntryChangesNothing)
{
    // One case has an empty host after trimming and the other a port out of range. Neither touches
    // the registry or calls setPresented.
    for (auto fields : { AddManualEntryFields { " ", "80" }, AddManualEntryFields { "host", "65536" } }) {
        EXPECT_FALSE(fields.addEntry(*registry, setPresented));
    }
    EXPECT_TRUE(registry->manualEntries().empty());
    EXPECT_TRUE(presentedWrites.empty());
}

TEST_F(ManualEntryAdd, CancelOnlyCloses)
{
    // cancel needs no registry: it only writes false through setPresented.
    AddManualEntryFields::cancel(setPresented);
    EXPECT_EQ(presentedWrites, std::vector<bool> { false });
    EXPECT_TRUE(registry->manualEntries().empty());
}

} // namespace

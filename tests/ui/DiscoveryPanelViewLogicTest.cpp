/*
 * Tests the discovery panel's view logic against registries built by the test fixtures. It covers
 * row models drawn from the registry's device list and probe tables, finding and removing a
 * selected manual entry, the list edits that turn one key list into another, reuse of one time
 * format, row comparison, and the text cleaning that keeps device names to one line. The fixture
 * owns a runtime, a capturing logger and a default registry that TearDown releases. A registry
 * from probedAmp is not covered by TearDown, so each test that takes one releases it itself.
 */
#include "app/ui/DiscoveryPanelViewLogic.h"

#include "RegistryFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace {

using appui::StatusMark;
using discovery::TransportProtocol;

class DiscoveryPanelLogic : public ::testing::Test {
protected:
    // Members start in declaration order, so runtime and logger must stay above registry, whose
    // initializer uses both.
    testsupport::TestRuntime runtime;
    testsupport::CapturingLogger logger;
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry = uitest::makeRegistry(runtime.executors(), &logger);
    void TearDown() override { uitest::releaseRegistry(runtime, registry); }

    // A registry whose probes answer, with one browsed device ("Amp") probed successfully;
    // null when the probe did not end so.
    std::shared_ptr<discovery::MDNSServiceDiscovery> probedAmp(const std::string& id)
    {
        // This is a second registry whose probes answer, separate from the fixture's default one,
        // which is left empty.
        auto probing = uitest::makeRegistry(runtime.executors(), &logger, /*probesAnswer=*/true);
        uitest::announce(*probing, "Amp", "_oca._tcp.");
        // Drives the runtime until the probe status of this id reads success; the result says
        // whether it got there.
        const bool probed = runtime.runUntil([&] {
            auto s = probing->deviceProbeStatuses().find(id);
            return s != probing->deviceProbeStatuses().end() && s->second == discovery::DeviceProbeStatus::success();
        });
        if (probed)
            return probing;
        // On failure the registry is released here, because the caller's ASSERT_TRUE ends the test
        // and nothing else would release it.
        uitest::releaseRegistry(runtime, probing);
        return nullptr;
    }

    // Returns a reference into rows, so rows must outlive it; throws if no row has that id.
    const appui::DeviceRowModel& row(const std::vector<appui::DeviceRowModel>& rows, const std::string& id)
    {
        for (const auto& r : rows)
            if (r.service.id == id)
                return r;
        throw std::runtime_error("no row " + id);
    }
};

TEST_F(DiscoveryPanelLogic, RowsFollowTheMergedOrderAndTheRegistryTables)
{
    uitest::announce(*registry, "Bravo", "_oca._tcp.");
    uitest::announce(*registry, "alpha", "_oca._udp.");
    registry->addManualEntry("charlie", "charlie", 65000, TransportProtocol::tcp);
    auto rows = appui::deviceRows(*registry, std::nullopt);
    ASSERT_EQ(rows.size(), 3u);
    // Names sort without regard to case, and browsed and manual devices are merged: "alpha" comes
    // before "Bravo" although 'B' sorts before 'a' by byte.
    EXPECT_EQ(rows[0].service.name, "alpha");
    EXPECT_EQ(rows[1].service.name, "Bravo");
    EXPECT_EQ(rows[2].service.name, "charlie");
    for (const auto& r : rows) {
        EXPECT_FALSE(r.selected);
        EXPECT_EQ(r.statusMark, StatusMark::pending); // every device is being probed
        EXPECT_EQ(r.title, r.service.name); // no probed name yet
        EXPECT_FALSE(r.time.empty());
    }
    // A browsed record with no resolved address shows its service type, and the endpoint line
    // shows the full service name.
    EXPECT_EQ(rows[1].addressLine, "_oca._tcp."); // browsed, no address yet: the type
    EXPECT_EQ(rows[1].endpointLine, "Bravo._oca._tcp.local.");
    EXPECT_EQ(rows[2].addressLine, "charlie:65000 (tcp)"); // manual: its label
    EXPECT_EQ(rows[2].endpointLine, "charlie");
}

TEST_F(DiscoveryPanelLogic, StatusMarksNamesAndAddressesComeFromTheTables)
{
    const std::string id = "Amp._oca._tcp.local.";
    auto probing = probedAmp(id);
    ASSERT_TRUE(probing);
    // Passing the row's own id as the selection is what sets selected.
    auto r = appui::deviceRow(*probing, probing->allDevices().at(0), id);
    EXPECT_TRUE(r.selected);
    EXPECT_EQ(r.statusMark, StatusMark::success);
    EXPECT_EQ(r.title, "Probed Amp");
    EXPECT_EQ(r.addressLine, "10.9.8.7");

    probing->removeManualEntry(id); // drops the probe data of that id (the browsed record stays)
    // The selection "Amp" is only a prefix of the id "Amp._oca._tcp.local.", so this row is not
    // selected.
    r = appui::deviceRow(*probing, probing->allDevices().at(0), "Amp");
    EXPECT_FALSE(r.selected); // only an exact id match highlights
    EXPECT_EQ(r.statusMark, StatusMark::none);
    EXPECT_EQ(r.title, "Amp");
    EXPECT_EQ(r.addressLine, "_oca._tcp.");
    uitest::releaseRegistry(runtime, probing);
}

TEST_F(DiscoveryPanelLogic, EndpointLineIsLeftOutWithoutEndpointText)
{
    // An endpoint of the other kind has no endpoint text, so the row's endpointLine stays an empty
    // optional.
    discovery::DiscoveredService odd {
        .id = "odd",
        .name = "Odd",
        .type = "_oca._tcp.",
        .endpoint = platform::NetworkEndpoint(platform::OtherEndpoint { "?" }),
        .txtRecord = {},
        .discoveredAt = std::chrono::system_clock::now(),
        .source = discovery::ServiceSource::discovered(),
    };
    EXPECT_FALSE(appui::deviceRow(*registry, odd, std::nullopt).endpointLine);
}

TEST_F(DiscoveryPanelLogic, MinusFindsOnlyAListedManualEntry)
{
    uitest::announce(*registry, "Amp", "_oca._tcp.");
    registry->addManualEntry("host", "host", 80, TransportProtocol::udp);
    // A manual entry's id is built from host, port and protocol: ("host", 80, udp) gives
    // "manual:host:80:udp".
    const std::string manualId = "manual:host:80:udp";
    auto devices = registry->allDevices();

    EXPECT_FALSE(appui::selectedManualEntry(devices, std::nullopt));
    EXPECT_FALSE(appui::selectedManualEntry(devices, "Amp._oca._tcp.local.")); // browsed
    EXPECT_FALSE(appui::selectedManualEntry(devices, "manual:gone:1:tcp")); // not listed
    ASSERT_TRUE(appui::selectedManualEntry(devices, manualId));
    EXPECT_EQ(appui::selectedManualEntry(devices, manualId)->id, manualId);
}

TEST_F(DiscoveryPanelLogic, RemoveSelectedManualEntryRemovesItOnce)
{
    registry->addManualEntry("host", "host", 80, TransportProtocol::tcp);
    const std::optional<std::string> selected = "manual:host:80:tcp";
    // The first removal succeeds and also drops the entry's probe status; the second finds nothing
    // and returns false.
    EXPECT_TRUE(appui::removeSelectedManualEntry(*registry, selected));
    EXPECT_TRUE(registry->manualEntries().empty());
    EXPECT_EQ(registry->deviceProbeStatuses().count(*selected), 0u);
    EXPECT_FALSE(appui::removeSelectedManualEntry(*registry, selected));
    EXPECT_FALSE(appui::selectedManualEntry(registry->allDevices(), selected));
}

TEST_F(DiscoveryPanelLogic, RemoveIgnoresABrowsedDeviceOfTheSelectedId)
{
    uitest::announce(*registry, "Amp", "_oca._tcp.");
    int announcements = 0;
    // Counting change signals shows that refusing to remove a browsed device sends no change
    // notice at all.
    registry->objectWillChange.connect([&] { ++announcements; });
    EXPECT_FALSE(appui::removeSelectedManualEntry(*registry, "Amp._oca._tcp.local."));
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(registry->tcpDevices().size(), 1u);
}

// Applies the edits to `keys` as the list view's model takes them.
std::vector<std::string> applied(
    std::vector<std::string> keys, const std::vector<std::string>& newKeys, const std::vector<appui::ListEdit>& edits)
{
    // Edits apply in order to the list as edited so far, so each position refers to the partly
    // changed list and not to the original.
    for (const auto& edit : edits) {
        if (edit.kind == appui::ListEdit::Kind::remove) {
            EXPECT_LE(edit.position + edit.count, keys.size());
            keys.erase(keys.begin() + long(edit.position), keys.begin() + long(edit.position + edit.count));
        } else {
            EXPECT_LE(edit.position, keys.size());
            // An insert copies count keys from newKeys, starting at source, into place.
            keys.insert(keys.begin() + long(edit.position), newKeys.begin() + long(edit.source),
                newKeys.begin() + long(edit.source + edit.count));
        }
    }
    return keys;
}

// Sums the counts of the remove edits; before.size() minus this sum is the number of keys that
// stay in place.
std::size_t removedCount(const std::vector<appui::ListEdit>& edits)
{
    std::size_t n = 0;
    for (const auto& edit : edits)
        n += edit.kind == appui::ListEdit::Kind::remove ? edit.count : 0;
    return n;
}

TEST(ListEdits, TurnTheOldListIntoTheNewTouchingOnlyWhatChanged)
{
    using Keys = std::vector<std::string>;
    using Kind = appui::ListEdit::Kind;
    struct Case {
        const char* what;
        Keys before, after;
        std::vector<appui::ListEdit> edits;
    };
    // Each edit here is kind, position, count and source. For "a repeated key", removing 1 key at
    // position 1 turns a,a,b into a,b, then inserting after[2] at position 2 gives a,b,a.
    const Case cases[] = {
        { "unchanged", { "a", "b", "c" }, { "a", "b", "c" }, {} },
        { "first devices", {}, { "a", "b" }, { { Kind::insert, 0, 2, 0 } } },
        { "all gone", { "a", "b" }, {}, { { Kind::remove, 0, 2 } } },
        { "one arrives in the middle", { "a", "c" }, { "a", "b", "c" }, { { Kind::insert, 1, 1, 1 } } },
        { "one leaves the middle", { "a", "b", "c" }, { "a", "c" }, { { Kind::remove, 1, 1 } } },
        { "a run leaves and another arrives", { "a", "b", "c", "d", "e" }, { "a", "x", "y", "e" },
            { { Kind::remove, 1, 3 }, { Kind::insert, 1, 2, 1 } } },
        { "first moves to the end", { "a", "b", "c", "d" }, { "b", "c", "d", "a" },
            { { Kind::remove, 0, 1 }, { Kind::insert, 3, 1, 3 } } },
        { "last moves to the front", { "a", "b", "c", "d" }, { "d", "a", "b", "c" },
            { { Kind::remove, 3, 1 }, { Kind::insert, 0, 1, 0 } } },
        { "all replaced", { "a", "b" }, { "c", "d" }, { { Kind::remove, 0, 2 }, { Kind::insert, 0, 2, 0 } } },
        { "a repeated key", { "a", "a", "b" }, { "a", "b", "a" },
            { { Kind::remove, 1, 1 }, { Kind::insert, 2, 1, 2 } } },
    };
    for (const auto& c : cases) {
        auto edits = appui::listEdits(c.before, c.after);
        EXPECT_EQ(edits, c.edits) << c.what;
        EXPECT_EQ(applied(c.before, c.after, edits), c.after) << c.what;
    }
}

TEST(ListEdits, RandomListsComeOutRightAndKeepAllThatCanStay)
{
    // A fixed seed makes every round reproducible, so a failing round number can be replayed.
    std::mt19937 random(12345);
    for (int round = 0; round < 300; ++round) {
        // Ids are unique in the registry's list; every third round repeats keys anyway.
        const bool repeats = round % 3 == 0;
        auto randomKeys = [&] {
            std::vector<std::string> pool;
            for (int i = 0; i < 40; ++i)
                pool.push_back("k" + std::to_string(repeats ? i % 5 : i));
            std::shuffle(pool.begin(), pool.end(), random);
            // Keeps between 0 and 30 of the 40 shuffled keys, so either list may be empty.
            pool.resize(std::uniform_int_distribution<std::size_t>(0, 30)(random));
            return pool;
        };
        auto before = randomKeys(), after = randomKeys();
        auto edits = appui::listEdits(before, after);
        ASSERT_EQ(applied(before, after, edits), after) << round;
        // With repeated keys only correctness is checked; the longest-common-subsequence count
        // below assumes unique keys.
        if (repeats)
            continue;
        // As many entries stay in place as the longest common subsequence holds: nothing is
        // removed that could have stayed.
        std::vector<std::vector<std::size_t>> common(before.size() + 1, std::vector<std::size_t>(after.size() + 1));
        // common[i][j] is the longest common subsequence of before[i..] and after[j..], filled
        // from the ends backward; the i-- > 0 form counts down without wrapping the unsigned
        // index.
        for (std::size_t i = before.size(); i-- > 0;)
            for (std::size_t j = after.size(); j-- > 0;)
                common[i][j]
                    = before[i] == after[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
        // Every key outside the longest common subsequence must be removed, and no other key may
        // be.
        EXPECT_EQ(before.size() - removedCount(edits), common[0][0]) << round;
    }
}

TEST_F(DiscoveryPanelLogic, OneTimeFormatServesEveryRowAlike)
{
    appui::TimeOfDayFormat format;
    auto noon = std::chrono::system_clock::from_time_t(1700000000);
    EXPECT_FALSE(format.text(noon).empty());
    // The shared format must give the same text as the free function, checked at two times an hour
    // apart.
    EXPECT_EQ(format.text(noon), appui::timeOfDayText(noon));
    EXPECT_EQ(format.text(noon + std::chrono::hours(1)), appui::timeOfDayText(noon + std::chrono::hours(1)));

    registry->addManualEntry("host", "host", 80, TransportProtocol::tcp);
    auto device = registry->allDevices().at(0);
    // A row built with the shared format must look and compare the same as one built with its own
    // format.
    auto shared = appui::deviceRow(*registry, device, std::nullopt, format);
    auto own = appui::deviceRow(*registry, device, std::nullopt);
    EXPECT_TRUE(shared.showsSameAs(own));
    EXPECT_TRUE(appui::sameRecord(shared.service, own.service));

    // The last rendering's time text serves while the discovery time stays.
    auto previous = shared;
    previous.time = "earlier text";
    // While the previous row's discovery time equals the device's, its time text is taken over
    // unchanged, even though that text is not a real rendering.
    EXPECT_EQ(appui::deviceRow(*registry, device, std::nullopt, format, &previous).time, "earlier text");
    previous.service.discoveredAt -= std::chrono::hours(1);
    // Once the discovery times differ, the time text is formatted again and matches a freshly
    // built row.
    EXPECT_EQ(appui::deviceRow(*registry, device, std::nullopt, format, &previous).time, own.time);
}

TEST_F(DiscoveryPanelLogic, RowsLookDifferentOnlyWhenAShownValueDiffers)
{
    registry->addManualEntry("host", "host", 80, TransportProtocol::tcp);
    const auto base = appui::deviceRow(*registry, registry->allDevices().at(0), std::nullopt);
    // Each entry changes one drawn field, and showsSameAs must notice every one of them.
    const std::pair<const char*, std::function<void(appui::DeviceRowModel&)>> shown[] = {
        { "selected", [](auto& m) { m.selected = true; } },
        { "mark", [](auto& m) { m.statusMark = StatusMark::success; } },
        { "title", [](auto& m) { m.title = "Probed"; } },
        { "time", [](auto& m) { m.time = "0:00"; } },
        { "address", [](auto& m) { m.addressLine = "10.0.0.1"; } },
        { "endpoint", [](auto& m) { m.endpointLine.reset(); } },
    };
    for (const auto& [what, change] : shown) {
        auto changed = base;
        change(changed);
        EXPECT_FALSE(changed.showsSameAs(base)) << what;
    }
    // A TXT change is not drawn, but the record handed on a click must be the new one.
    auto txt = base;
    txt.service.txtRecord["model"] = "QYRA-2";
    // showsSameAs ignores TXT data, while sameRecord compares the whole record, so a click still
    // hands on the updated record.
    EXPECT_TRUE(txt.showsSameAs(base));
    EXPECT_FALSE(appui::sameRecord(txt.service, base.service));
}

// A row left as it is must look and act as one built again: every input of a row counts.
TEST_F(DiscoveryPanelLogic, ARowIsCurrentUntilAnythingItShowsOrHandsOnChanges)
{
    const std::string id = "Amp._oca._tcp.local.";
    auto probing = probedAmp(id);
    ASSERT_TRUE(probing);
    const auto device = probing->allDevices().at(0);
    const auto model = appui::deviceRow(*probing, device, std::nullopt);
    EXPECT_TRUE(appui::rowIsCurrent(*probing, device, std::nullopt, model));
    // A change of selection alone makes the row stale.
    EXPECT_FALSE(appui::rowIsCurrent(*probing, device, id, model)) << "selected";

    // These stale cases go beyond drawn fields: a changed TXT record or discovery time must also
    // make the row out of date.
    const std::pair<const char*, std::function<void(appui::DeviceRowModel&)>> stale[] = {
        { "mark", [](auto& m) { m.statusMark = StatusMark::pending; } },
        { "title", [](auto& m) { m.title = "Earlier name"; } },
        { "address", [](auto& m) { m.addressLine = "10.9.9.9"; } },
        { "record", [](auto& m) { m.service.txtRecord["model"] = "QYRA-2"; } },
        { "time", [](auto& m) { m.service.discoveredAt -= std::chrono::hours(1); } },
    };
    for (const auto& [what, change] : stale) {
        auto previous = model;
        change(previous);
        EXPECT_FALSE(appui::rowIsCurrent(*probing, device, std::nullopt, previous)) << what;
    }

    // Without a probed name or address, the record's own name and type stand in.
    registry->addManualEntry("host", "host", 80, TransportProtocol::tcp);
    const auto manual = registry->allDevices().at(0);
    const auto manualRow = appui::deviceRow(*registry, manual, std::nullopt);
    EXPECT_TRUE(appui::rowIsCurrent(*registry, manual, std::nullopt, manualRow));
    auto renamed = manualRow;
    renamed.title = "other";
    EXPECT_FALSE(appui::rowIsCurrent(*registry, manual, std::nullopt, renamed));
    // probing is released here because TearDown only releases the fixture's own registry.
    uitest::releaseRegistry(runtime, probing);
}

} // namespace

namespace {

TEST(OneLineText, DeviceTextsBecomeOneBoundedLine)
{
    std::string longName(200, 'x');
    std::string stack = "a", bounded = "a";
    // The stack holds 20 combining marks, while bounded holds the most allowed per character,
    // which is what the cleaned text keeps.
    for (int i = 0; i < 20; ++i)
        stack += "\u0301";
    for (std::size_t i = 0; i < appui::OneLineText::maximumMarksPerCharacter; ++i)
        bounded += "\u0301";
    struct Case {
        const char* what;
        std::string in, out;
    };
    // Each line break and control character becomes U+FFFD. In "\x1b[2J" only the escape is
    // replaced and "[2J" stays, so \r\t\x1b gives three replacement characters.
    const Case cases[] = {
        { "a plain name", "Stage-Left Amp", "Stage-Left Amp" },
        { "line breaks and controls", "Amp\n10.0.0.99\r\t\x1b[2J\u2028\u2029\u0085",
            "Amp\uFFFD10.0.0.99\uFFFD\uFFFD\uFFFD[2J\uFFFD\uFFFD\uFFFD" },
        { "bidirectional controls", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j", "abcdefghij" },
        { "marks that belong", "Ti\u1EBFng Vi\u1EC7t \u05E9\u05C1\u05B8", "Ti\u1EBFng Vi\u1EC7t \u05E9\u05C1\u05B8" },
        { "a stack of marks", stack + "b", bounded + "b" },
        { "a long name", longName, std::string(128, 'x') + "…" },
        { "exactly the bound", std::string(128, 'x'), std::string(128, 'x') },
        { "bytes that are not UTF-8", "Amp \xff", "Amp \uFFFD" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(appui::oneLineText(c.in), c.out) << c.what;
    // Right-to-left text keeps its marks; the isolated form sets the whole apart.
    EXPECT_EQ(appui::isolatedOneLineText("\u202Eabc"), "\u2068abc\u2069");
}

} // namespace

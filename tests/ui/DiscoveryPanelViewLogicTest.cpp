#include "app/ui/DiscoveryPanelViewLogic.h"

#include "RegistryFixture.h"

#include <gtest/gtest.h>

namespace {

using appui::StatusMark;
using discovery::TransportProtocol;

class DiscoveryPanelLogic : public ::testing::Test {
protected:
    testsupport::TestRuntime runtime;
    testsupport::CapturingLogger logger;
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry = uitest::makeRegistry(runtime.executors(), &logger);
    void TearDown() override { uitest::releaseRegistry(runtime, registry); }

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
    EXPECT_EQ(rows[0].service.name, "alpha");
    EXPECT_EQ(rows[1].service.name, "Bravo");
    EXPECT_EQ(rows[2].service.name, "charlie");
    for (const auto& r : rows) {
        EXPECT_FALSE(r.selected);
        EXPECT_EQ(r.statusMark, StatusMark::pending); // every device is being probed
        EXPECT_EQ(r.title, r.service.name); // no probed name yet
        EXPECT_FALSE(r.time.empty());
    }
    EXPECT_EQ(rows[1].addressLine, "_oca._tcp."); // browsed, no address yet: the type
    EXPECT_EQ(rows[1].endpointLine, "Bravo._oca._tcp.local.");
    EXPECT_EQ(rows[2].addressLine, "charlie:65000 (tcp)"); // manual: its label
    EXPECT_EQ(rows[2].endpointLine, "charlie");
}

TEST_F(DiscoveryPanelLogic, StatusMarksNamesAndAddressesComeFromTheTables)
{
    auto probing = uitest::makeRegistry(runtime.executors(), &logger, /*probesAnswer=*/true);
    uitest::announce(*probing, "Amp", "_oca._tcp.");
    const std::string id = "Amp._oca._tcp.local.";
    ASSERT_TRUE(runtime.runUntil([&] {
        auto s = probing->deviceProbeStatuses().find(id);
        return s != probing->deviceProbeStatuses().end() && s->second == discovery::DeviceProbeStatus::success();
    }));
    auto r = appui::deviceRow(*probing, probing->allDevices().at(0), id);
    EXPECT_TRUE(r.selected);
    EXPECT_EQ(r.statusMark, StatusMark::success);
    EXPECT_EQ(r.title, "Probed Amp");
    EXPECT_EQ(r.addressLine, "10.9.8.7");

    probing->removeManualEntry(id); // drops the probe data of that id (the browsed record stays)
    r = appui::deviceRow(*probing, probing->allDevices().at(0), "Amp");
    EXPECT_FALSE(r.selected); // only an exact id match highlights
    EXPECT_EQ(r.statusMark, StatusMark::none);
    EXPECT_EQ(r.title, "Amp");
    EXPECT_EQ(r.addressLine, "_oca._tcp.");
    uitest::releaseRegistry(runtime, probing);
}

TEST_F(DiscoveryPanelLogic, EndpointLineIsLeftOutWithoutEndpointText)
{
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
    registry->objectWillChange.connect([&] { ++announcements; });
    EXPECT_FALSE(appui::removeSelectedManualEntry(*registry, "Amp._oca._tcp.local."));
    EXPECT_EQ(announcements, 0);
    EXPECT_EQ(registry->tcpDevices().size(), 1u);
}

} // namespace

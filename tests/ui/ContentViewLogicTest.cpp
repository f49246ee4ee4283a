/*
 * Tests the selection logic behind the content view without any widgets: percent-encoding of ids
 * for a query string, and how ContentViewSelection turns a selected DiscoveredService and a
 * probe-status table into a workspace URL, a JSON record and a failure flag. Two builders, browsed
 * and manual, make a discovered and a manual service with fixed timestamps, so record values can
 * be compared exactly. Each test makes its own selection, calls select or close, then reads the
 * results back against status tables it builds inline.
 */
#include "app/ui/ContentViewLogic.h"

#include <gtest/gtest.h>

namespace {

using appui::ContentViewSelection;
using discovery::DeviceProbeStatus;
using discovery::DiscoveredService;
using StatusTable = discovery::MDNSServiceDiscovery::StatusTable;

// With no selection, or a failed probe, the workspace URL is exactly this string; device pages
// append "/manage.html?id=" and the encoded id.
const std::string server = "http://127.0.0.1:8123";

// The id is the endpoint's debug description; for name "Amp" the tests expect
// "Amp._oca._tcp.local.".
DiscoveredService browsed(const std::string& name)
{
    auto endpoint = platform::NetworkEndpoint::service(name, "_oca._tcp.", "local.");
    // 1700000000250 ms since the epoch becomes 1700000000.25 seconds in the record, which is
    // checked as a double.
    return DiscoveredService {
        .id = endpoint.debugDescription(),
        .name = name,
        .type = "_oca._tcp.",
        .endpoint = endpoint,
        .txtRecord = { { "model", "QYRA-8" }, { "fw", "1.2" } },
        .discoveredAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250)),
        .source = discovery::ServiceSource::discovered(),
    };
}

DiscoveredService manual(const std::string& host, std::int64_t port)
{
    return DiscoveredService {
        .id = discovery::manualDeviceId(host, port, discovery::TransportProtocol::tcp),
        .name = host,
        .type = "_oca._tcp.",
        .endpoint = platform::NetworkEndpoint::hostPort(platform::HostName { host, {} }, std::uint16_t(port)),
        .txtRecord = {},
        .discoveredAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
        .source = discovery::ServiceSource::manual(host, port),
    };
}

TEST(PercentEncodingForQuery, KeepsTheComponentSetAndEscapesTheRest)
{
    struct Case {
        std::string in, out;
    };
    // Unreserved marks "-_.!~*'()" stay as they are. ":", "&", "=", "+" and "%" are escaped, so an
    // id cannot add query parameters. Multibyte UTF-8 is encoded byte by byte ("ü" becomes
    // %C3%BC), an embedded NUL becomes %00, and an empty string stays empty.
    const Case cases[] = {
        { "manual:10.0.0.5:65000:tcp", "manual%3A10.0.0.5%3A65000%3Atcp" },
        { "manual:fe80::1%eth0:65000:udp", "manual%3Afe80%3A%3A1%25eth0%3A65000%3Audp" },
        { "Desk Amp._oca._tcp.local.", "Desk%20Amp._oca._tcp.local." },
        { "spoof&id=Fake+Device._oca._tcp.local.", "spoof%26id%3DFake%2BDevice._oca._tcp.local." },
        { "a;b?c/d#e", "a%3Bb%3Fc%2Fd%23e" },
        { "50%", "50%25" },
        { "Müller", "M%C3%BCller" },
        { "-_.!~*'()", "-_.!~*'()" },
        { "$,@", "%24%2C%40" },
        { "\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D" },
        { std::string("a\0b", 3), "a%00b" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(appui::percentEncodedQueryComponent(c.in), c.out) << c.in;
}

TEST(ContentViewSelection, NoSelectionShowsTheServerRootWithoutData)
{
    ContentViewSelection selection;
    EXPECT_EQ(selection.workspaceURL(server, {}), server);
    EXPECT_FALSE(selection.selectedDeviceData({}));
    EXPECT_FALSE(selection.selectedDeviceProbeFailed({}));
    EXPECT_FALSE(selection.selectedDeviceID());
}

TEST(ContentViewSelection, ManualEntryRecordAndURL)
{
    ContentViewSelection selection;
    selection.select(manual("10.0.0.5", 65000));
    EXPECT_EQ(selection.workspaceURL(server, {}), server + "/manage.html?id=manual%3A10.0.0.5%3A65000%3Atcp");
    auto data = selection.selectedDeviceData({});
    ASSERT_TRUE(data);
    EXPECT_EQ(*data,
        (nlohmann::json { { "id", "manual:10.0.0.5:65000:tcp" }, { "name", "10.0.0.5" }, { "isManual", true },
            { "manualHost", "10.0.0.5" }, { "manualPort", 65000 }, { "type", "_oca._tcp." },
            { "txtRecord", nlohmann::json::object() }, { "discoveredAt", 1700000000.0 } }));
    EXPECT_TRUE((*data)["manualPort"].is_number_integer());
    EXPECT_TRUE((*data)["discoveredAt"].is_number_float());
    EXPECT_EQ(data->dump().find("\"txtRecord\":{}") != std::string::npos, true);
}

TEST(ContentViewSelection, DiscoveredDeviceRecordHasAllEightKeys)
{
    ContentViewSelection selection;
    selection.select(browsed("Desk Amp"));
    EXPECT_EQ(selection.workspaceURL(server, {}), server + "/manage.html?id=Desk%20Amp._oca._tcp.local.");
    auto data = selection.selectedDeviceData({});
    ASSERT_TRUE(data);
    // A discovered device has the same eight keys as a manual one, with manualHost and manualPort
    // present as null rather than left out.
    EXPECT_EQ(data->size(), 8u);
    EXPECT_EQ((*data)["isManual"], false);
    EXPECT_TRUE((*data)["manualHost"].is_null());
    EXPECT_TRUE((*data)["manualPort"].is_null());
    EXPECT_EQ((*data)["txtRecord"], (nlohmann::json { { "model", "QYRA-8" }, { "fw", "1.2" } }));
    EXPECT_DOUBLE_EQ((*data)["discoveredAt"].get<double>(), 1700000000.25);
}

TEST(ContentViewSelection, FailedProbeFallsBackToTheRootAndBack)
{
    ContentViewSelection selection;
    auto device = browsed("Amp");
    selection.select(device);
    // A failure under the selected id hides the device page and its record, but the selection
    // itself is kept.
    StatusTable statuses { { device.id, DeviceProbeStatus::failure("Connection timed out") } };
    EXPECT_TRUE(selection.selectedDeviceProbeFailed(statuses));
    EXPECT_EQ(selection.workspaceURL(server, statuses), server);
    EXPECT_FALSE(selection.selectedDeviceData(statuses));

    // A restart of discovery drops the status: the device page comes back.
    for (const StatusTable& after : { StatusTable {}, StatusTable { { device.id, DeviceProbeStatus::pending() } },
             StatusTable { { device.id, DeviceProbeStatus::success() } } }) {
        EXPECT_FALSE(selection.selectedDeviceProbeFailed(after));
        EXPECT_EQ(selection.workspaceURL(server, after), server + "/manage.html?id=Amp._oca._tcp.local.");
        EXPECT_TRUE(selection.selectedDeviceData(after));
    }
    // Another device's failure does not matter.
    EXPECT_FALSE(selection.selectedDeviceProbeFailed({ { "other", DeviceProbeStatus::failure("x") } }));
}

// Selecting an equal service again must give an identical URL; the widget test relies on this to
// avoid a reload.
TEST(ContentViewSelection, SameRowTwiceGivesTheSameURL)
{
    ContentViewSelection selection;
    selection.select(browsed("Amp"));
    auto first = selection.workspaceURL(server, {});
    selection.select(browsed("Amp"));
    EXPECT_EQ(selection.workspaceURL(server, {}), first);
}

// The selection stores its own copy: later edits to the caller's object do not reach the record.
TEST(ContentViewSelection, RecordIsTheCopyTakenAtSelection)
{
    ContentViewSelection selection;
    auto device = browsed("Amp");
    selection.select(device);
    device.txtRecord["model"] = "QYRA-9";
    device.name = "Renamed";
    EXPECT_EQ((*selection.selectedDeviceData({}))["txtRecord"]["model"], "QYRA-8");
    EXPECT_EQ((*selection.selectedDeviceData({}))["name"], "Amp");
}

TEST(ContentViewSelection, CloseClearsTheSelection)
{
    ContentViewSelection selection;
    selection.select(manual("h", 1));
    selection.close();
    EXPECT_FALSE(selection.selectedService());
    EXPECT_EQ(selection.workspaceURL(server, {}), server);
}

} // namespace

#include "app/ui/DiscoveryPanelView.h"

#include "GtkTestSupport.h"
#include "RegistryFixture.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

namespace {

using namespace std::chrono_literals;
using appui::StatusMark;
using discovery::TransportProtocol;

class PanelWidget : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.set_default_size(320, 560);
        panel = std::make_unique<appui::DiscoveryPanelView>(registry);
        panel->set_size_request(288, -1);
        window.set_child(*panel);
        window.present();
        uitest::iterateFor(100ms);
    }
    void TearDown() override
    {
        window.unset_child();
        panel.reset();
        window.hide();
        for (const auto& [id, task] : registry->proberTasks())
            task.cancel();
        std::weak_ptr<discovery::MDNSServiceDiscovery> weak = registry;
        registry.reset();
        EXPECT_TRUE(uitest::iterateUntil([&] { return weak.expired(); }, 5s));
        uitest::iterateFor(50ms);
    }

    void settle()
    {
        ASSERT_TRUE(uitest::iterateUntil([&] { return !panel->isRenderScheduled(); }));
        uitest::iterateFor(50ms);
    }

    std::vector<std::string> rowIds() const
    {
        std::vector<std::string> ids;
        for (auto* row : panel->rows())
            ids.push_back(row->model().service.id);
        return ids;
    }

    testsupport::CapturingLogger logger;
    uitest::GlibRuntime runtime;
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry
        = uitest::makeRegistry(runtime.executors(), &logger, true);
    Gtk::Window window;
    std::unique_ptr<appui::DiscoveryPanelView> panel;
};

TEST_F(PanelWidget, EmptyListShowsTheTextAndNoMinus)
{
    panel->setSelection("manual:gone:1:tcp", nullptr);
    settle();
    ASSERT_NE(panel->emptyListText(), nullptr);
    EXPECT_EQ(panel->emptyListText()->get_text(), "No devices discovered yet.");
    EXPECT_TRUE(panel->rows().empty());
    EXPECT_FALSE(panel->minusButton().get_sensitive());
    EXPECT_TRUE(panel->plusButton().get_sensitive());
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(panel->gobj()), "panel-empty.png"));
}

TEST_F(PanelWidget, RowsShowTheMergedListWithMarksAndLines)
{
    uitest::announce(*registry, "Bravo Amp", "_oca._tcp.");
    uitest::announce(*registry, "alpha desk", "_oca._udp.");
    registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
    // The probes answer: every device gets the success mark and its probed name.
    ASSERT_TRUE(uitest::iterateUntil([&] { return registry->deviceNames().size() == 3; }));
    settle();

    auto devices = registry->allDevices();
    ASSERT_EQ(panel->rows().size(), 3u);
    EXPECT_EQ(devices[0].name, "10.0.0.5"); // sorted by name, ignoring case
    EXPECT_EQ(devices[1].name, "alpha desk");
    EXPECT_EQ(devices[2].name, "Bravo Amp");
    for (std::size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(panel->rows()[i]->model().service.id, devices[i].id);

    for (auto* row : panel->rows()) {
        const auto& m = row->model();
        EXPECT_EQ(m.statusMark, StatusMark::success) << m.service.id;
        EXPECT_EQ(m.title, "Probed " + m.service.name);
        EXPECT_EQ(m.addressLine, "10.9.8.7");
        EXPECT_TRUE(m.endpointLine);
    }
    EXPECT_EQ(panel->emptyListText(), nullptr);
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(panel->gobj()), "panel-devices.png"));
}

TEST_F(PanelWidget, FailedProbeShowsTheFailureMark)
{
    registry->addManualEntry("failing amp", "failing-amp", 65000, TransportProtocol::tcp);
    registry->addManualEntry("good amp", "good-amp", 65000, TransportProtocol::udp);
    ASSERT_TRUE(uitest::iterateUntil([&] {
        auto s = registry->deviceProbeStatuses().find("manual:failing-amp:65000:tcp");
        return s != registry->deviceProbeStatuses().end()
            && s->second.kind() == discovery::DeviceProbeStatus::Kind::failure;
    }));
    settle();
    ASSERT_EQ(panel->rows().size(), 2u);
    EXPECT_EQ(panel->rows()[0]->model().statusMark, StatusMark::failure);
    EXPECT_EQ(panel->rows()[0]->model().title, "failing amp"); // no probed name
    EXPECT_EQ(panel->rows()[0]->model().addressLine, "failing-amp:65000 (tcp)");
    EXPECT_EQ(panel->rows()[1]->model().statusMark, StatusMark::success);
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(panel->gobj()), "panel-failure-mark.png"));
}

TEST_F(PanelWidget, RendersOncePerBurstOnTheNextIdleTurn)
{
    settle();
    for (int i = 0; i < 20; ++i)
        registry->addManualEntry("h" + std::to_string(i), "h" + std::to_string(i), 80, TransportProtocol::tcp);
    EXPECT_TRUE(panel->isRenderScheduled());
    EXPECT_TRUE(panel->rows().empty()); // nothing re-rendered inside the burst
    settle();
    EXPECT_EQ(panel->rows().size(), 20u);
}

TEST_F(PanelWidget, RowClickReportsItsRecordAndSelectionHighlights)
{
    uitest::announce(*registry, "Amp", "_oca._tcp.");
    std::vector<std::string> clicked;
    panel->setSelection(std::nullopt, [&](const discovery::DiscoveredService& s) { clicked.push_back(s.id); });
    settle();
    ASSERT_EQ(panel->rows().size(), 1u);
    EXPECT_FALSE(panel->rows()[0]->has_css_class("selected"));
    g_signal_emit_by_name(panel->rows()[0]->gobj(), "clicked");
    EXPECT_EQ(clicked, std::vector<std::string> { "Amp._oca._tcp.local." });

    panel->setSelection(
        "Amp._oca._tcp.local.", [&](const discovery::DiscoveredService& s) { clicked.push_back(s.id); });
    settle();
    EXPECT_TRUE(panel->rows()[0]->has_css_class("selected"));
    EXPECT_FALSE(panel->minusButton().get_sensitive()); // a browsed device
    g_signal_emit_by_name(panel->rows()[0]->gobj(), "clicked");
    EXPECT_EQ(clicked.size(), 2u);
}

TEST_F(PanelWidget, MinusRemovesTheSelectedManualEntryOnce)
{
    registry->addManualEntry("10.0.0.7", "10.0.0.7", 65000, TransportProtocol::tcp);
    panel->setSelection("manual:10.0.0.7:65000:tcp", nullptr);
    settle();
    ASSERT_TRUE(panel->minusButton().get_sensitive());
    int announcements = 0;
    registry->objectWillChange.connect([&] { ++announcements; });
    g_signal_emit_by_name(panel->minusButton().gobj(), "clicked");
    EXPECT_TRUE(registry->manualEntries().empty());
    settle();
    EXPECT_TRUE(panel->rows().empty());
    EXPECT_FALSE(panel->minusButton().get_sensitive());
    int after = announcements;
    g_signal_emit_by_name(panel->minusButton().gobj(), "clicked"); // disabled, and nothing to remove
    EXPECT_EQ(announcements, after);
}

TEST_F(PanelWidget, SheetAddsAManualEntryThatIsProbedAndCloses)
{
    settle();
    g_signal_emit_by_name(panel->plusButton().gobj(), "clicked");
    ASSERT_NE(panel->sheet(), nullptr);
    EXPECT_TRUE(panel->showingAddEntry());
    auto* sheet = panel->sheet();
    EXPECT_TRUE(sheet->get_modal());
    EXPECT_EQ(sheet->hostField().get_text(), "");
    EXPECT_EQ(sheet->portField().get_text(), "65000");
    EXPECT_EQ(sheet->protocolPicker().get_selected(), 0u);
    EXPECT_FALSE(sheet->addButton().get_sensitive());
    uitest::iterateFor(200ms);
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(sheet->gobj()), "sheet-empty.png"));

    sheet->hostField().set_text("  10.0.0.9  ");
    sheet->portField().set_text("+8080");
    sheet->protocolPicker().set_selected(1);
    EXPECT_TRUE(sheet->addButton().get_sensitive());
    uitest::iterateFor(100ms);
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(sheet->gobj()), "sheet-filled.png"));
    g_signal_emit_by_name(sheet->addButton().gobj(), "clicked");

    EXPECT_FALSE(panel->showingAddEntry());
    EXPECT_EQ(registry->manualEntries().count("manual:10.0.0.9:8080:udp"), 1u);
    // The registry probes it, and the panel lists it with the result.
    ASSERT_TRUE(uitest::iterateUntil([&] {
        return registry->deviceNames().count("manual:10.0.0.9:8080:udp") == 1 && !panel->isRenderScheduled()
            && panel->rows().size() == 1 && panel->rows()[0]->model().statusMark == StatusMark::success;
    }));
    ASSERT_TRUE(uitest::iterateUntil([&] { return panel->sheet() == nullptr; }));
}

TEST_F(PanelWidget, SheetCancelAddsNothingAndReopensFresh)
{
    g_signal_emit_by_name(panel->plusButton().gobj(), "clicked");
    auto* sheet = panel->sheet();
    ASSERT_NE(sheet, nullptr);
    sheet->hostField().set_text("typed");
    sheet->portField().set_text("1");
    g_signal_emit_by_name(sheet->cancelButton().gobj(), "clicked");
    EXPECT_FALSE(panel->showingAddEntry());
    EXPECT_TRUE(registry->manualEntries().empty());
    ASSERT_TRUE(uitest::iterateUntil([&] { return panel->sheet() == nullptr; }));

    g_signal_emit_by_name(panel->plusButton().gobj(), "clicked");
    ASSERT_NE(panel->sheet(), nullptr);
    EXPECT_EQ(panel->sheet()->hostField().get_text(), "");
    EXPECT_EQ(panel->sheet()->portField().get_text(), "65000");
}

TEST_F(PanelWidget, ReturnInAFieldAddsOnlyAValidEntry)
{
    g_signal_emit_by_name(panel->plusButton().gobj(), "clicked");
    auto* sheet = panel->sheet();
    ASSERT_NE(sheet, nullptr);
    sheet->hostField().set_text(" \t ");
    g_signal_emit_by_name(sheet->hostField().gobj(), "activate");
    EXPECT_TRUE(panel->showingAddEntry());
    EXPECT_TRUE(registry->manualEntries().empty());
    EXPECT_EQ(sheet->hostField().get_text(), " \t "); // the texts stay

    sheet->hostField().set_text("amp.local");
    g_signal_emit_by_name(sheet->portField().gobj(), "activate");
    EXPECT_FALSE(panel->showingAddEntry());
    EXPECT_EQ(registry->manualEntries().count("manual:amp.local:65000:tcp"), 1u);
}

} // namespace

#include "app/ui/DiscoveryPanelView.h"

#include "GtkTestSupport.h"
#include "RegistryFixture.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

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

    // Waits until no probe is pending and the panel has drawn the outcome.
    void settleProbes()
    {
        ASSERT_TRUE(uitest::iterateUntil([&] {
            for (const auto& [id, status] : registry->deviceProbeStatuses())
                if (status.kind() == discovery::DeviceProbeStatus::Kind::pending)
                    return false;
            return !panel->isRenderScheduled();
        }));
        uitest::iterateFor(50ms);
    }

    appui::DeviceRowButton* shownRow(const std::string& id)
    {
        uitest::iterateUntil([&] { return panel->rowWidget(id) != nullptr; }, 3s);
        return panel->rowWidget(id);
    }

    static bool hovered(Gtk::Widget& widget)
    {
        return (widget.get_state_flags() & Gtk::StateFlags::PRELIGHT) == Gtk::StateFlags::PRELIGHT;
    }

    std::vector<std::string> rowIds() const
    {
        std::vector<std::string> ids;
        for (const auto& row : panel->rows())
            ids.push_back(row->model().service.id);
        return ids;
    }

    void addManual(const std::string& host) { registry->addManualEntry(host, host, 80, TransportProtocol::tcp); }
    static std::string manualId(const std::string& host) { return "manual:" + host + ":80:tcp"; }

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
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(panel->rows()[i]->model().service.id, devices[i].id);
        ASSERT_NE(panel->rowWidget(i), nullptr);
        EXPECT_EQ(panel->rowWidget(i)->item(), panel->rows()[i]);
    }

    for (const auto& row : panel->rows()) {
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

// A row draws its lines itself: it must measure itself again whenever a line comes or goes or
// a text changes its width, and name itself for assistive technologies by what it shows, the
// state of its probe included.
TEST_F(PanelWidget, RowResizesAndRenamesWithItsTexts)
{
    addManual("amp");
    settleProbes();
    ASSERT_EQ(panel->rows().size(), 1u);
    auto model = panel->rows()[0]->model();
    model.statusMark = StatusMark::pending;
    model.title = "Amp";
    model.addressLine = "10.0.0.5";
    model.endpointLine.reset();
    auto item = appui::DeviceItem::create(model);
    Gtk::Window rowWindow;
    auto* row = Gtk::make_managed<appui::DeviceRowButton>();
    row->bind(item);
    rowWindow.set_child(*row);
    rowWindow.present();
    uitest::iterateFor(50ms);
    struct Size {
        int width, height;
    };
    auto naturalSize = [&] {
        Size size {};
        int minimum = 0, baseline = 0;
        row->measure(Gtk::Orientation::HORIZONTAL, -1, minimum, size.width, baseline, baseline);
        row->measure(Gtk::Orientation::VERTICAL, -1, minimum, size.height, baseline, baseline);
        return size;
    };
    auto nameMismatch = [&](const std::string& expected) {
        char* mismatch = gtk_test_accessible_check_property(
            GTK_ACCESSIBLE(row->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, expected.c_str());
        std::string text = mismatch ? mismatch : "";
        g_free(mismatch);
        return text;
    };
    EXPECT_EQ(nameMismatch("Amp, probing, 10.0.0.5"), "");

    struct Change {
        const char* what;
        std::function<void(appui::DeviceRowModel&)> apply;
        int wider, taller; // the sign of the change of the natural size
        const char* name;
    };
    const Change changes[] = {
        { "an endpoint line appears", [](auto& m) { m.endpointLine = "amp.local"; }, 0, 1,
            "Amp, probing, 10.0.0.5, amp.local" },
        { "a longer title", [](auto& m) { m.title = "Amplifier of the main hall"; }, 1, 0,
            "Amplifier of the main hall, probing, 10.0.0.5, amp.local" },
        { "the probe named it", [](auto& m) { m.statusMark = StatusMark::success; }, 0, 0,
            "Amplifier of the main hall, named, 10.0.0.5, amp.local" },
        { "the probe failed", [](auto& m) { m.statusMark = StatusMark::failure; }, 0, 0,
            "Amplifier of the main hall, failed, 10.0.0.5, amp.local" },
        { "the mark is gone, and its room", [](auto& m) { m.statusMark = StatusMark::none; }, -1, 0,
            "Amplifier of the main hall, 10.0.0.5, amp.local" },
        { "the endpoint line goes", [](auto& m) { m.endpointLine.reset(); }, 0, -1,
            "Amplifier of the main hall, 10.0.0.5" },
    };
    for (const auto& change : changes) {
        const auto before = naturalSize();
        change.apply(model);
        item->update(model);
        uitest::iterateFor(30ms);
        const auto after = naturalSize();
        EXPECT_EQ((after.width > before.width) - (after.width < before.width), change.wider) << change.what;
        EXPECT_EQ((after.height > before.height) - (after.height < before.height), change.taller) << change.what;
        EXPECT_EQ(nameMismatch(change.name), "") << change.what;
    }
    rowWindow.unset_child();
    rowWindow.hide();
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
    ASSERT_NE(panel->rowWidget(0), nullptr);
    EXPECT_FALSE(panel->rowWidget(0)->has_css_class("selected"));
    g_signal_emit_by_name(panel->rowWidget(0)->gobj(), "clicked");
    EXPECT_EQ(clicked, std::vector<std::string> { "Amp._oca._tcp.local." });

    panel->setSelection(
        "Amp._oca._tcp.local.", [&](const discovery::DiscoveredService& s) { clicked.push_back(s.id); });
    settle();
    EXPECT_TRUE(panel->rowWidget(0)->has_css_class("selected"));
    EXPECT_FALSE(panel->minusButton().get_sensitive()); // a browsed device
    g_signal_emit_by_name(panel->rowWidget(0)->gobj(), "clicked");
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

// The button follows the registry's list: a selected entry that is listed but whose row has
// not joined the panel yet (a long list joins a few rows per rendering) can be removed, and
// one that is gone from the list while its row still stands cannot.
TEST_F(PanelWidget, MinusFollowsTheMergedListNotTheRowsOnScreen)
{
    settle();
    char host[32];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(host, sizeof host, "host-%03d", i);
        addManual(host);
    }
    panel->setSelection(manualId("host-099"), nullptr);
    panel->render();
    ASSERT_LT(panel->rows().size(), 100u);
    const auto shown = rowIds();
    ASSERT_EQ(std::count(shown.begin(), shown.end(), manualId("host-099")), 0);
    EXPECT_TRUE(panel->minusButton().get_sensitive());
    g_signal_emit_by_name(panel->minusButton().gobj(), "clicked");
    EXPECT_FALSE(registry->manualEntries().contains(manualId("host-099")));

    // Removed from the list, its row (here: host-000's) still shown until the next rendering.
    panel->setSelection(manualId("host-000"), nullptr);
    ASSERT_TRUE(panel->minusButton().get_sensitive());
    registry->removeManualEntry(manualId("host-000"));
    ASSERT_EQ(rowIds().front(), manualId("host-000"));
    panel->setSelection(std::nullopt, nullptr);
    panel->setSelection(manualId("host-000"), nullptr);
    EXPECT_FALSE(panel->minusButton().get_sensitive());
    settleProbes();
}

namespace {

// The widget as it draws now, as 32-bit pixels.
struct Pixels {
    int width = 0, height = 0;
    std::vector<guint32> data;
    // Whether the rows [top, bottom) are the same in both.
    bool sameRows(const Pixels& other, int top, int bottom) const
    {
        if (width != other.width || height != other.height)
            return false;
        top = std::max(top, 0);
        bottom = std::min(bottom, height);
        return std::equal(data.begin() + std::ptrdiff_t(top) * width, data.begin() + std::ptrdiff_t(bottom) * width,
            other.data.begin() + std::ptrdiff_t(top) * width);
    }
};

// The widget drawn into a picture of `width` × `height`.
Pixels renderPixels(GtkWidget* widget, int width, int height)
{
    Pixels pixels;
    pixels.width = width;
    pixels.height = height;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, pixels.width, pixels.height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    if (node && pixels.width > 0 && pixels.height > 0) {
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(pixels.width), float(pixels.height));
        GdkTexture* texture
            = gsk_renderer_render_texture(gtk_native_get_renderer(gtk_widget_get_native(widget)), node, &bounds);
        pixels.data.resize(std::size_t(pixels.width) * std::size_t(pixels.height));
        gdk_texture_download(texture, reinterpret_cast<guchar*>(pixels.data.data()), std::size_t(pixels.width) * 4);
        g_object_unref(texture);
    }
    if (node)
        gsk_render_node_unref(node);
    g_object_unref(paintable);
    return pixels;
}

Pixels renderPixels(GtkWidget* widget)
{
    return renderPixels(widget, gtk_widget_get_width(widget), gtk_widget_get_height(widget));
}

std::size_t codePoints(const std::string& text)
{
    return std::size_t(g_utf8_strlen(text.c_str(), gssize(text.size())));
}

// The longest run of combining marks in the text.
std::size_t longestMarkRun(const std::string& text)
{
    std::size_t longest = 0, run = 0;
    for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
        auto type = g_unichar_type(g_utf8_get_char(p));
        run = (type == G_UNICODE_NON_SPACING_MARK || type == G_UNICODE_ENCLOSING_MARK) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

// A device's name is drawn on one line of its own row, whatever it holds: it cannot draw a
// fake address line, turn the row around, paint over the rows beside it, or cost the panel
// the layout of 65,535 characters.
TEST_F(PanelWidget, DeviceNamesStayOnOneLineOfTheirOwnRow)
{
    for (const char* host : { "a-first", "b-middle", "c-last" })
        addManual(host);
    settleProbes();
    ASSERT_EQ(panel->rows().size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_NE(panel->rowWidget(i), nullptr);
    auto middle = panel->rows()[1];
    const auto plain = middle->model();
    auto* middleRow = panel->rowWidget(1);
    const int plainHeight = middleRow->get_height();
    auto rowSpan = [&](std::size_t i) {
        graphene_rect_t bounds;
        EXPECT_TRUE(
            gtk_widget_compute_bounds(GTK_WIDGET(panel->rowWidget(i)->gobj()), GTK_WIDGET(panel->gobj()), &bounds));
        return std::pair<int, int>(int(bounds.origin.y), int(bounds.origin.y + bounds.size.height));
    };
    const auto before = renderPixels(GTK_WIDGET(panel->gobj()));

    std::string marks = "Zalgo ";
    for (int i = 0; i < 300; ++i)
        marks += i % 2 ? "\u030D" : "\u0346";
    marks += " Amp";
    std::string huge;
    for (int i = 0; i < 65535; ++i)
        huge += "W";
    const std::pair<const char*, std::string> names[] = {
        { "a newline", "Studio Amp\n10.0.0.99:65000 (tcp)" },
        { "U+202E", "Amp \u202E10.0.0.1 \u2069\u2066 tail" },
        { "stacked combining marks", marks },
        { "65,535 code points", huge },
    };
    int index = 0;
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        auto model = plain;
        model.title = name;
        middle->update(model);
        ASSERT_TRUE(uitest::iterateOneFrame(GTK_WIDGET(panel->gobj())));
        ASSERT_EQ(panel->rowWidget(1), middleRow);
        const auto shown = middleRow->content().shownTitle();
        EXPECT_EQ(shown.rfind("\u2068", 0), 0u); // isolated as a whole
        EXPECT_EQ(shown.substr(shown.size() - 3), "\u2069");
        EXPECT_EQ(shown.find('\n'), std::string::npos);
        EXPECT_EQ(shown.find("\u202E"), std::string::npos);
        EXPECT_EQ(shown.find("\u2066"), std::string::npos);
        EXPECT_EQ(shown.find("\u2069"), shown.size() - 3); // no isolate of the name's own ends ours
        EXPECT_LE(codePoints(shown), appui::OneLineText::maximumDisplayCodePoints + 3);
        EXPECT_LE(longestMarkRun(shown), appui::OneLineText::maximumMarksPerCharacter);
        EXPECT_EQ(middleRow->get_height(), plainHeight);
        EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(panel->gobj()), "panel-name-" + std::to_string(index++) + ".png"));
        // The rows beside it look as they did.
        const auto after = renderPixels(GTK_WIDGET(panel->gobj()));
        for (std::size_t neighbour : { std::size_t(0), std::size_t(2) }) {
            auto [top, bottom] = rowSpan(neighbour);
            EXPECT_TRUE(before.sameRows(after, top, bottom)) << "row " << neighbour;
        }
    }
    EXPECT_EQ(codePoints(middleRow->content().shownTitle()), appui::OneLineText::maximumDisplayCodePoints + 3);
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

// Rows come and go around a row while it has the keyboard focus and the pointer.
TEST_F(PanelWidget, RowKeepsItsWidgetFocusAndHoverWhileOtherDevicesChange)
{
    for (const char* host : { "b-host", "d-host", "f-host" })
        addManual(host);
    settleProbes();
    auto* row = shownRow(manualId("d-host"));
    ASSERT_NE(row, nullptr);
    row->grab_focus();
    ASSERT_EQ(window.get_focus(), row);
    ASSERT_TRUE(uitest::pointAt(GTK_WIDGET(row->gobj())));
    ASSERT_TRUE(uitest::iterateUntil([&] { return hovered(*row); }, 3s));

    struct Update {
        const char* what;
        std::function<void()> apply;
        bool movesRow; // the pointer then rests on another row
    };
    const Update updates[] = {
        { "a device listed after it", [&] { addManual("z-host"); }, false },
        { "a device after it removed", [&] { registry->removeManualEntry(manualId("f-host")); }, false },
        { "a browsed device after it", [&] { uitest::announce(*registry, "x amp", "_oca._tcp."); }, false },
        { "discovery restarted: every status and probed name dropped", [&] { registry->restartDiscovery(); }, false },
        { "a device listed before it", [&] { addManual("a-host"); }, true },
        { "a device before it removed", [&] { registry->removeManualEntry(manualId("b-host")); }, true },
    };
    for (const auto& update : updates) {
        update.apply();
        settle();
        settleProbes();
        EXPECT_EQ(panel->rowWidget(manualId("d-host")), row) << update.what;
        EXPECT_EQ(row->item()->model().service.id, manualId("d-host")) << update.what;
        EXPECT_EQ(window.get_focus(), row) << update.what;
        if (window.is_active()) {
            EXPECT_TRUE(row->has_focus()) << update.what;
        }
        if (!update.movesRow) {
            EXPECT_TRUE(hovered(*row)) << update.what;
        }
    }
    EXPECT_EQ(rowIds(), (std::vector<std::string> { manualId("a-host"), manualId("d-host"), manualId("z-host") }));
}

// The button goes down on a row, the list changes, the button comes up: the row is selected.
TEST_F(PanelWidget, ClickThatSpansAnUpdateSelectsTheRow)
{
    for (const char* host : { "b-host", "d-host" })
        addManual(host);
    std::vector<std::string> clicked;
    panel->setSelection(std::nullopt, [&](const discovery::DiscoveredService& s) { clicked.push_back(s.id); });
    settleProbes();

    const std::pair<const char*, std::function<void()>> updates[] = {
        { "a device listed after it", [&] { addManual("z-host"); } },
        { "that device removed again", [&] { registry->removeManualEntry(manualId("z-host")); } },
        { "its own status and probed name dropped", [&] { registry->restartDiscovery(); } },
        { "its own highlight",
            [&] {
                panel->setSelection(
                    manualId("d-host"), [&](const discovery::DiscoveredService& s) { clicked.push_back(s.id); });
            } },
    };
    for (const auto& [what, update] : updates) {
        clicked.clear();
        auto* row = shownRow(manualId("d-host"));
        ASSERT_NE(row, nullptr) << what;
        ASSERT_TRUE(uitest::pointAt(GTK_WIDGET(row->gobj()))) << what;
        ASSERT_TRUE(uitest::xdotool("mousedown 1")) << what;
        ASSERT_TRUE(uitest::iterateUntil(
            [&] { return (row->get_state_flags() & Gtk::StateFlags::ACTIVE) == Gtk::StateFlags::ACTIVE; }, 3s))
            << what;
        update();
        settle();
        settleProbes();
        EXPECT_TRUE(clicked.empty()) << what;
        ASSERT_TRUE(uitest::xdotool("mouseup 1")) << what;
        EXPECT_TRUE(uitest::iterateUntil([&] { return !clicked.empty(); }, 3s)) << what;
        EXPECT_EQ(clicked, std::vector<std::string> { manualId("d-host") }) << what;
        EXPECT_EQ(panel->rowWidget(manualId("d-host")), row) << what;
    }
}

TEST_F(PanelWidget, AThousandRowsKeepABoundedNumberOfRowWidgets)
{
    constexpr int devices = 1000;
    // The list keeps widgets for a window of rows around the view (about 30 rows' worth),
    // however long the list.
    constexpr std::size_t widgetBound = 40;
    char host[32];
    for (int i = 0; i < devices; ++i) {
        std::snprintf(host, sizeof host, "host-%04d", i);
        addManual(host);
    }
    // They join the list a few at a time: one rendering does not build a window of rows.
    const auto before = panel->rows().size();
    panel->render();
    EXPECT_GT(panel->rows().size(), before);
    EXPECT_LE(panel->rows().size() - before, 32u);
    settleProbes();
    ASSERT_EQ(panel->rows().size(), std::size_t(devices));
    ASSERT_NE(shownRow(manualId("host-0000")), nullptr);
    auto atTop = panel->rowWidgets().size();
    RecordProperty("row_widgets_at_top", int(atTop));
    EXPECT_LE(atTop, widgetBound);

    // Scrolled to the end, the list shows the last rows with widgets of the same number.
    // The list's height is an estimate that firms up as rows are measured: scroll until the end.
    auto adjustment = panel->scroller().get_vadjustment();
    ASSERT_TRUE(uitest::iterateUntil([&] {
        adjustment->set_value(adjustment->get_upper());
        return panel->rowWidget(manualId("host-0999")) != nullptr;
    }));
    EXPECT_EQ(panel->rowWidget(manualId("host-0500")), nullptr);
    auto atEnd = panel->rowWidgets().size();
    RecordProperty("row_widgets_at_end", int(atEnd));
    EXPECT_LE(atEnd, widgetBound);

    // One device changes: the rendering touches its row alone.
    auto* lastRow = panel->rowWidget(manualId("host-0999"));
    int changes = 0;
    std::vector<sigc::connection> watches;
    for (const auto& item : panel->rows())
        watches.push_back(item->signalChanged().connect([&] { ++changes; }));
    registry->removeManualEntry(manualId("host-0500"));
    auto started = std::chrono::steady_clock::now();
    panel->render();
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    RecordProperty("update_render_us", int(took.count() * 1000));
    EXPECT_EQ(changes, 0); // removed, nothing else redrawn
    EXPECT_EQ(panel->rows().size(), std::size_t(devices - 1));
    settle();
    EXPECT_EQ(panel->rowWidget(manualId("host-0999")), lastRow);
    for (auto& watch : watches)
        watch.disconnect();
}

// Escape and the window's close button do what Cancel does.
TEST_F(PanelWidget, EscapeAndTheCloseButtonCancelTheSheet)
{
    const std::pair<const char*, std::function<void(appui::AddManualEntrySheet&)>> dismissals[] = {
        { "Escape",
            [](appui::AddManualEntrySheet& sheet) {
                ASSERT_TRUE(uitest::typeKeys(GTK_WIDGET(sheet.gobj()), "Escape"));
            } },
        { "close button", [](appui::AddManualEntrySheet& sheet) { sheet.close(); } },
    };
    for (const auto& [what, dismiss] : dismissals) {
        g_signal_emit_by_name(panel->plusButton().gobj(), "clicked");
        auto* sheet = panel->sheet();
        ASSERT_NE(sheet, nullptr) << what;
        ASSERT_TRUE(uitest::iterateUntil([&] { return sheet->get_mapped(); })) << what;
        sheet->hostField().set_text("10.0.0.1"); // a valid entry, never added
        sheet->hostField().grab_focus();
        dismiss(*sheet);
        EXPECT_TRUE(uitest::iterateUntil([&] { return !panel->showingAddEntry(); }, 3s)) << what;
        EXPECT_TRUE(registry->manualEntries().empty()) << what;
        EXPECT_TRUE(uitest::iterateUntil([&] { return panel->sheet() == nullptr; })) << what;
    }
    // Reopened, it starts afresh.
    g_signal_emit_by_name(panel->plusButton().gobj(), "clicked");
    ASSERT_NE(panel->sheet(), nullptr);
    EXPECT_EQ(panel->sheet()->hostField().get_text(), "");
}

// The buttons show an icon alone: a screen reader reads their names, the pointer shows them.
TEST_F(PanelWidget, IconButtonsAreNamed)
{
    const std::pair<Gtk::Button*, const char*> buttons[] = {
        { &panel->plusButton(), "Add Device…" },
        { &panel->minusButton(), "Remove Device" },
    };
    for (const auto& [button, name] : buttons) {
        char* mismatch
            = gtk_test_accessible_check_property(GTK_ACCESSIBLE(button->gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name);
        EXPECT_EQ(mismatch, nullptr) << name << ": " << mismatch;
        g_free(mismatch);
        EXPECT_EQ(button->get_tooltip_text(), name);
    }
}

// As in GTK's own lists, Tab enters and leaves the list in one step, at the row focused last,
// and the arrow keys move from row to row: real keys through the X server.
TEST_F(PanelWidget, TabEntersAndLeavesTheListInOneStepAndArrowsMoveWithin)
{
    char host[32];
    for (int i = 0; i < 46; ++i) {
        std::snprintf(host, sizeof host, "host-%02d", i);
        addManual(host);
    }
    settleProbes();
    ASSERT_NE(shownRow(manualId("host-00")), nullptr);
    ASSERT_FALSE(panel->minusButton().get_sensitive()); // no selection: not a stop
    auto focused = [&]() -> std::string {
        auto* focus = window.get_focus();
        if (focus == &panel->plusButton())
            return "plus";
        if (auto* row = dynamic_cast<appui::DeviceRowButton*>(focus))
            return row->item() ? row->item()->model().service.id : "an unbound row";
        return focus ? G_OBJECT_TYPE_NAME(focus->gobj()) : "nothing";
    };
    panel->plusButton().grab_focus();
    ASSERT_EQ(focused(), "plus");

    struct Step {
        const char* keys;
        std::string focus;
    };
    const Step steps[] = {
        { "shift+Tab", manualId("host-00") }, // into the list from below: its first row
        { "Down", manualId("host-01") }, { "Down", manualId("host-02") },
        { "Tab", "plus" }, // out of the list, past 43 more rows
        { "shift+Tab", manualId("host-02") }, // back at the row it left
        { "Up", manualId("host-01") }, { "Tab", "plus" },
        { "Tab", manualId("host-01") }, // round the window and into the list from above
        { "shift+Tab", "plus" }, // out of it upwards, round the window again
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(uitest::typeKeys(GTK_WIDGET(window.gobj()), step.keys)) << step.keys;
        EXPECT_TRUE(uitest::iterateUntil([&] { return focused() == step.focus; }, 3s))
            << step.keys << " gave " << focused() << ", not " << step.focus;
    }
}

namespace {

struct Rgb {
    double red = 0, green = 0, blue = 0; // 0 to 255
};

// The colour of pixel (x, y), the premultiplied alpha taken out.
Rgb pixelAt(const Pixels& pixels, int x, int y)
{
    const guint32 p = pixels.data[std::size_t(y) * std::size_t(pixels.width) + std::size_t(x)];
    const double alpha = double(p >> 24) / 255.0;
    auto channel = [&](int shift) { return alpha > 0 ? double((p >> shift) & 0xff) / alpha : 0.0; };
    return { channel(16), channel(8), channel(0) };
}

// The relative luminance of a colour of the sRGB space, as WCAG defines it.
double luminance(const Rgb& colour)
{
    auto linear = [](double value) {
        value /= 255.0;
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

double contrast(const Rgb& a, const Rgb& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast of the pixel in `area` that stands out most from `background`: where a glyph or
// a stroke covers a pixel whole, the pixel is the colour it was drawn in.
double strongestContrast(const Pixels& pixels, const Gdk::Rectangle& area, const Rgb& background)
{
    double strongest = 1;
    for (int y = std::max(area.get_y(), 0); y < std::min(area.get_y() + area.get_height(), pixels.height); ++y)
        for (int x = std::max(area.get_x(), 0); x < std::min(area.get_x() + area.get_width(), pixels.width); ++x)
            strongest = std::max(strongest, contrast(pixelAt(pixels, x, y), background));
    return strongest;
}

// Where `widget` lies in the picture of `ancestor`, whose top left is the corner of its border.
// GTK 4.8 counts a widget's coordinates from the corner of its content, inside its padding.
Gdk::Rectangle boundsIn(const Gtk::Widget& widget, const Gtk::Widget& ancestor)
{
    auto* target = const_cast<GtkWidget*>(ancestor.gobj());
    graphene_rect_t bounds, picture;
    if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(widget.gobj()), target, &bounds)
        || !gtk_widget_compute_bounds(target, target, &picture))
        return {};
    return Gdk::Rectangle(int(std::lround(bounds.origin.x - picture.origin.x)),
        int(std::lround(bounds.origin.y - picture.origin.y)), int(std::lround(bounds.size.width)),
        int(std::lround(bounds.size.height)));
}

// The widget as it draws now, border and padding included, at its own size.
Pixels pictureOf(GtkWidget* widget)
{
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    const int width = gdk_paintable_get_intrinsic_width(paintable);
    const int height = gdk_paintable_get_intrinsic_height(paintable);
    g_object_unref(paintable);
    return renderPixels(widget, width, height);
}

Gdk::Rectangle movedBy(Gdk::Rectangle area, const Gdk::Rectangle& origin)
{
    area.set_x(area.get_x() + origin.get_x());
    area.set_y(area.get_y() + origin.get_y());
    return area;
}

// Asks the toolkit for its dark or its light theme while it lives, and for the light one after.
class ThemeVariant {
public:
    explicit ThemeVariant(bool dark) { set(dark); }
    ~ThemeVariant() { set(false); }
    ThemeVariant(const ThemeVariant&) = delete;
    ThemeVariant& operator=(const ThemeVariant&) = delete;

private:
    static void set(bool dark)
    {
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    }
};

} // namespace

// The panel keeps its light grey in a dark theme too: every text on it must still read, at
// 4.5:1 or more against what it is drawn on (WCAG's level AA for text), and every mark and
// icon at 3:1 or more. Measured on the panel as it is drawn.
TEST_F(PanelWidget, TextsAndMarksReadOnThePanelInTheLightAndTheDarkTheme)
{
    constexpr double textContrast = 4.5, markContrast = 3.0;
    // A label of the theme's own, outside the panel: it shows which theme is in force.
    Gtk::Window plainWindow;
    Gtk::Label plainText("Theme");
    plainWindow.set_child(plainText);
    plainWindow.present();
    auto plainTextIsLight = [&] {
        const auto colour = plainText.get_style_context()->get_color();
        return luminance({ colour.get_red() * 255, colour.get_green() * 255, colour.get_blue() * 255 }) > 0.5;
    };
    // The panel as the next frame draws it.
    auto drawn = [&] {
        auto* clock = gtk_widget_get_frame_clock(GTK_WIDGET(window.gobj()));
        const auto frame = clock ? gdk_frame_clock_get_frame_counter(clock) : 0;
        window.queue_draw();
        EXPECT_TRUE(clock && uitest::iterateUntil([&] { return gdk_frame_clock_get_frame_counter(clock) > frame; }));
        return pictureOf(GTK_WIDGET(panel->gobj()));
    };
    auto expectReadable = [](const Pixels& pixels, const std::string& what, const Gdk::Rectangle& area,
                              const Rgb& ground, double least) {
        ASSERT_GT(area.get_width() * area.get_height(), 0) << what;
        EXPECT_GE(strongestContrast(pixels, area, ground), least) << what;
    };

    for (const bool dark : { false, true }) {
        SCOPED_TRACE(dark ? "dark theme" : "light theme");
        ThemeVariant theme(dark);
        plainWindow.queue_draw();
        ASSERT_TRUE(uitest::iterateUntil([&] { return plainTextIsLight() == dark; }));

        // The header and the empty list.
        registry->removeManualEntry(manualId("a-host"));
        panel->setSelection(std::nullopt, nullptr);
        settle();
        ASSERT_NE(panel->emptyListText(), nullptr);
        auto pixels = drawn();
        const auto title = boundsIn(panel->titleText(), *panel);
        const auto grey = pixelAt(pixels, 8, title.get_y() + title.get_height() / 2);
        EXPECT_GT(luminance(grey), 0.8); // the panel stays light
        const auto empty = boundsIn(*panel->emptyListText(), *panel);
        const auto emptyGround
            = pixelAt(pixels, empty.get_x() + empty.get_width() - 4, empty.get_y() + empty.get_height() / 2);
        expectReadable(pixels, "caption", boundsIn(panel->captionText(), *panel), grey, textContrast);
        expectReadable(pixels, "title", title, grey, textContrast);
        expectReadable(pixels, "discovery icon", boundsIn(panel->discoveryIcon(), *panel), grey, markContrast);
        expectReadable(pixels, "empty-list text", empty, emptyGround, textContrast);

        // The buttons, both enabled.
        addManual("a-host");
        panel->setSelection(manualId("a-host"), nullptr);
        settleProbes();
        ASSERT_TRUE(panel->minusButton().get_sensitive());
        pixels = drawn();
        for (auto* button : { &panel->plusButton(), &panel->minusButton() }) {
            const auto area = boundsIn(*button, *panel);
            const auto ground = pixelAt(pixels, area.get_x() + 4, area.get_y() + area.get_height() / 2);
            expectReadable(pixels, button == &panel->plusButton() ? "plus" : "minus",
                boundsIn(*button->get_child(), *panel), ground, markContrast);
        }

        // A row with each of the probe's marks, plain and selected.
        ASSERT_EQ(panel->rows().size(), 1u);
        auto item = panel->rows()[0];
        auto* row = shownRow(manualId("a-host"));
        ASSERT_NE(row, nullptr);
        for (const auto mark : { StatusMark::pending, StatusMark::success, StatusMark::failure }) {
            for (const bool selected : { false, true }) {
                auto model = item->model();
                model.statusMark = mark;
                model.selected = selected;
                item->update(model);
                pixels = drawn();
                const auto rowArea = boundsIn(*row, *panel);
                const auto ground = pixelAt(pixels, rowArea.get_x() + rowArea.get_width() / 2, rowArea.get_y() + 4);
                const auto origin = boundsIn(row->content(), *panel);
                const auto at = row->content().areas();
                const std::string what
                    = std::string(selected ? "selected row, mark " : "row, mark ") + std::to_string(int(mark)) + ": ";
                expectReadable(pixels, what + "title", movedBy(at.title, origin), ground, textContrast);
                expectReadable(pixels, what + "time", movedBy(at.time, origin), ground, textContrast);
                expectReadable(pixels, what + "lines below", movedBy(at.lines, origin), ground, textContrast);
                expectReadable(pixels, what + "mark", movedBy(at.mark, origin), ground, markContrast);
            }
        }
        EXPECT_TRUE(
            uitest::saveWidgetPNG(GTK_WIDGET(panel->gobj()), dark ? "panel-dark-theme.png" : "panel-light-theme.png"));
    }
    plainWindow.hide();
}

} // namespace

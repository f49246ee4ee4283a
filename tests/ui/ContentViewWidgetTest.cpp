/*
 * Drives a real ContentView inside GTK windows against a local page server and an mDNS registry,
 * checking what the web view loads and which record the page receives. The fixture owns the
 * logger, main-loop runtime, registry, page server and every window and view. Tests create views
 * with open(), select devices with clickRow, which emits a row's "clicked" signal, and use settle
 * to spin the loop until neither the view nor its panel has a render scheduled. TearDown
 * dismantles in a fixed order so that the registry can be released last.
 */
#include "app/ui/ContentView.h"

#include "GtkTestSupport.h"
#include "LocalServerFixture.h"
#include "RegistryFixture.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <webkit/webkit.h>

namespace {

using namespace std::chrono_literals;
using discovery::TransportProtocol;

class ContentViewWidget : public ::testing::Test {
protected:
    // Each test fails before any window opens if the page server never becomes ready.
    void SetUp() override { ASSERT_TRUE(pages.waitUntilReady()); }
    void TearDown() override
    {
        // Views are detached from their windows and the windows hidden before either vector
        // destroys them.
        for (auto& window : windows) {
            window->unset_child();
            window->hide();
        }
        views.clear();
        windows.clear();
        // Lets callbacks already queued on the main loop run once the widgets are gone.
        uitest::iterateFor(50ms);
        // Probe tasks are cancelled before the fixture drops its reference. The weak pointer then
        // checks that no other owner keeps the registry alive for more than 5 s.
        for (const auto& [id, task] : registry->proberTasks())
            task.cancel();
        std::weak_ptr<discovery::MDNSServiceDiscovery> weak = registry;
        registry.reset();
        EXPECT_TRUE(uitest::iterateUntil([&] { return weak.expired(); }, 5s));
    }

    // Returns a reference into views; the unique_ptr keeps that address valid as the vector grows.
    // The view is settled, so its first render is done before the caller uses it.
    appui::ContentView& open(std::optional<std::string> serverURL)
    {
        auto& window = windows.emplace_back(std::make_unique<Gtk::Window>());
        window->set_default_size(1150, 600);
        auto& view = views.emplace_back(std::make_unique<appui::ContentView>(registry, std::move(serverURL)));
        window->set_child(*view);
        window->present();
        settle(*view);
        return *view;
    }

    // Both flags must be clear, because the view and its panel schedule renders separately.
    void settle(appui::ContentView& view)
    {
        ASSERT_TRUE(
            uitest::iterateUntil([&] { return !view.isRenderScheduled() && !view.panel().isRenderScheduled(); }));
    }

    // Waits until the web view has finished loading `url`; gives the URL it shows.
    std::string loadedURL(appui::ContentView& view, const std::string& url)
    {
        // The iterateUntil result is ignored and the URL actually shown is returned, so a timeout
        // appears as a mismatch at the caller's comparison.
        auto* web = view.webView()->webKitWebView();
        auto shown = [&] {
            const char* uri = webkit_web_view_get_uri(web);
            // webkit_web_view_get_uri may return null before any load; that is mapped to "".
            return std::string(uri ? uri : "");
        };
        uitest::iterateUntil([&] { return shown() == url && !webkit_web_view_is_loading(web); });
        return shown();
    }
    std::string pageValue(appui::ContentView& view, const std::string& expression)
    {
        return testsupport::evaluateScript(view.webView()->webKitWebView(), expression);
    }
    void clickRow(appui::ContentView& view, const std::string& id)
    {
        // Waits up to 3 s for the row widget to exist. A missing row records a failure but lets
        // the test carry on.
        settle(view);
        // The list makes a row's widget when it lays the row out.
        uitest::iterateUntil([&] { return view.panel().rowWidget(id) != nullptr; }, 3s);
        if (auto* row = view.panel().rowWidget(id)) {
            g_signal_emit_by_name(row->gobj(), "clicked");
            settle(view);
            return;
        }
        ADD_FAILURE() << "no row " << id;
    }

    // Members are built in declaration order: the registry needs the runtime's executors and the
    // logger, and the page server needs the registry, so this order must stay.
    testsupport::CapturingLogger logger;
    uitest::GlibRuntime runtime;
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry
        = uitest::makeRegistry(runtime.executors(), &logger, true);
    uitest::LocalServerFixture pages { runtime.executors(), registry, &logger };
    std::vector<std::unique_ptr<Gtk::Window>> windows;
    std::vector<std::unique_ptr<appui::ContentView>> views;
};

TEST_F(ContentViewWidget, PlaceholderUntilTheServerIsKnown)
{
    auto& view = open(std::nullopt);
    EXPECT_EQ(view.webView(), nullptr);
    ASSERT_NE(view.placeholder(), nullptr);
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(windows.back()->gobj()), "content-placeholder.png"));

    view.setServerURL(pages.url());
    settle(view);
    EXPECT_EQ(view.placeholder(), nullptr);
    ASSERT_NE(view.webView(), nullptr);
    // The root page is loaded as given, and the web view reports it with the trailing "/".
    EXPECT_EQ(loadedURL(view, pages.url() + "/"), pages.url() + "/"); // the root page, no "/" added by the window

    // The server restarting: the placeholder again, the web view dismantled; a new address
    // gets a fresh web view.
    view.setServerURL(std::nullopt);
    settle(view);
    EXPECT_EQ(view.webView(), nullptr);
    view.setServerURL(pages.url());
    settle(view);
    ASSERT_NE(view.webView(), nullptr);
    EXPECT_EQ(view.webView()->coordinator()->lastLoadedURL(), pages.url());
}

TEST_F(ContentViewWidget, SelectionLoadsTheDevicePageWithItsRecordAndCloseReturnsToTheRoot)
{
    registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
    uitest::announce(*registry, "Desk Amp", "_oca._tcp.");
    auto& view = open(pages.url());
    // Waits for both the manual entry and the announced service before clicking.
    ASSERT_TRUE(uitest::iterateUntil([&] { return registry->deviceNames().size() == 2; }));

    clickRow(view, "manual:10.0.0.5:65000:tcp");
    EXPECT_EQ(loadedURL(view, pages.url() + "/manage.html?id=manual%3A10.0.0.5%3A65000%3Atcp"),
        pages.url() + "/manage.html?id=manual%3A10.0.0.5%3A65000%3Atcp");
    // The test page's window.calls counter reaching 1 shows the page asked for, and got, the
    // record once.
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue(view, "String(window.calls)") == "1"; }));
    auto record = nlohmann::json::parse(pageValue(view, "document.body.dataset.record"));
    EXPECT_EQ(record.size(), 8u);
    EXPECT_EQ(record["isManual"], true);
    EXPECT_EQ(record["manualPort"], 65000);
    EXPECT_TRUE(view.panel().minusButton().get_sensitive());
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(windows.back()->gobj()), "content-manual-selected.png"));

    // The same row again: same URL, no reload, no second call.
    clickRow(view, "manual:10.0.0.5:65000:tcp");
    // Waits 300 ms so that a reload, if one were wrongly triggered, would have time to raise the
    // counter.
    uitest::iterateFor(300ms);
    EXPECT_EQ(pageValue(view, "String(window.calls)"), "1");

    clickRow(view, "Desk Amp._oca._tcp.local.");
    EXPECT_EQ(loadedURL(view, pages.url() + "/manage.html?id=Desk%20Amp._oca._tcp.local."),
        pages.url() + "/manage.html?id=Desk%20Amp._oca._tcp.local.");
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue(view, "String(window.calls)") == "1"; }));
    record = nlohmann::json::parse(pageValue(view, "document.body.dataset.record"));
    EXPECT_TRUE(record["manualHost"].is_null());
    EXPECT_FALSE(view.panel().minusButton().get_sensitive());

    // The page's close button clears the selection and the root page comes back.
    pageValue(view, "document.getElementById('close').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return !view.selection().selectedService(); }));
    settle(view);
    EXPECT_EQ(loadedURL(view, pages.url() + "/"), pages.url() + "/");
    EXPECT_EQ(pageValue(view, "document.getElementById('page').textContent"), "Root");
}

TEST_F(ContentViewWidget, FailedProbeShowsTheRootUntilARestartDropsTheStatus)
{
    registry->addManualEntry("failing-host", "failing-host", 1, TransportProtocol::tcp);
    auto& view = open(pages.url());
    // Port 1 on "failing-host" is chosen so that the probe ends in failure. On timeout, the
    // logger's lines are printed with the assertion.
    clickRow(view, "manual:failing-host:1:tcp");
    ASSERT_TRUE(uitest::iterateUntil([&] {
        auto s = registry->deviceProbeStatuses().find("manual:failing-host:1:tcp");
        return s != registry->deviceProbeStatuses().end()
            && s->second.kind() == discovery::DeviceProbeStatus::Kind::failure;
    })) << ::testing::PrintToString(logger.lines());
    settle(view);
    // After the failure the web view is back on the root and the coordinator holds no device data.
    EXPECT_EQ(view.webView()->coordinator()->lastLoadedURL(), pages.url());
    EXPECT_FALSE(view.webView()->coordinator()->deviceData());

    // A restart drops every status, and the selected device's page comes back; the
    // selection outlives the device's removal, and the page stays.
    registry->restartDiscovery();
    settle(view);
    EXPECT_EQ(view.webView()->coordinator()->lastLoadedURL(),
        pages.url() + "/manage.html?id=manual%3Afailing-host%3A1%3Atcp");
    // Removing the entry leaves both the selection and the loaded page in place.
    registry->removeManualEntry("manual:failing-host:1:tcp");
    settle(view);
    EXPECT_TRUE(view.selection().selectedService());
    EXPECT_EQ(view.webView()->coordinator()->lastLoadedURL(),
        pages.url() + "/manage.html?id=manual%3Afailing-host%3A1%3Atcp");
}

TEST_F(ContentViewWidget, EachWindowHasItsOwnSelection)
{
    registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
    auto& first = open(pages.url());
    auto& second = open(pages.url());
    clickRow(first, "manual:10.0.0.5:65000:tcp");
    EXPECT_TRUE(first.selection().selectedService());
    EXPECT_FALSE(second.selection().selectedService());
    // The second window stays on the root; the index overload of rowWidget checks that only the
    // first window highlights its row.
    EXPECT_EQ(second.webView()->coordinator()->lastLoadedURL(), pages.url());
    EXPECT_EQ(second.panel().rows().size(), 1u);
    ASSERT_TRUE(uitest::iterateUntil([&] { return second.panel().rowWidget(0) != nullptr; }));
    EXPECT_FALSE(second.panel().rowWidget(0)->has_css_class("selected"));
    EXPECT_TRUE(first.panel().rowWidget(0)->has_css_class("selected"));
}

TEST_F(ContentViewWidget, EachChangeRendersThePanelOnceAndASelectionNotAtAll)
{
    registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
    registry->addManualEntry("10.0.0.6", "10.0.0.6", 65000, TransportProtocol::tcp);
    auto& view = open(pages.url());
    ASSERT_TRUE(uitest::iterateUntil([&] { return registry->deviceNames().size() == 2; }));
    settle(view);
    // Lets the first probes of the two entries finish so they do not count in the loop below.
    uitest::iterateFor(100ms);
    ASSERT_TRUE(uitest::iterateUntil([&] { return view.panel().rowWidgets().size() == 2; }));

    const std::pair<const char*, std::function<void()>> changes[] = {
        { "an entry added", [&] { registry->addManualEntry("10.0.0.7", "10.0.0.7", 1, TransportProtocol::udp); } },
        { "an entry removed", [&] { registry->removeManualEntry("manual:10.0.0.7:1:udp"); } },
        { "a restart of discovery", [&] { registry->restartDiscovery(); } },
    };
    for (const auto& [what, change] : changes) {
        // Every announcement of the change comes within this turn of the main loop.
        auto before = view.panel().renderCount();
        change();
        settle(view);
        // However many announcements a change brings, the panel renders exactly once for it.
        EXPECT_EQ(view.panel().renderCount(), before + 1) << what;
        // The probes that follow are further changes; let them pass.
        uitest::iterateFor(200ms);
        settle(view);
    }

    // A click moves the highlight at once, without reading the registry again.
    auto before = view.panel().renderCount();
    auto* first = view.panel().rowWidget("manual:10.0.0.5:65000:tcp");
    auto* second = view.panel().rowWidget("manual:10.0.0.6:65000:tcp");
    ASSERT_TRUE(first && second);
    g_signal_emit_by_name(first->gobj(), "clicked");
    settle(view);
    EXPECT_TRUE(first->has_css_class("selected"));
    g_signal_emit_by_name(second->gobj(), "clicked");
    settle(view);
    EXPECT_FALSE(first->has_css_class("selected"));
    EXPECT_TRUE(second->has_css_class("selected"));
    // Moving the selection only switches CSS classes; the render count is unchanged.
    EXPECT_EQ(view.panel().renderCount(), before);
}

// The application's own device page, in the window's web view: an id that holds "&", "=",
// "+" reaches the page's query whole, a manual entry's id comes back unchanged, a TXT value
// that is not UTF-8 no longer stops the record, and a TXT key "__proto__" is a key.
TEST_F(ContentViewWidget, OwnDevicePageGetsOddIdsAndTXTRecordsWhole)
{
    // A second server that serves the application's own assets, unlike the test pages used by the
    // other tests.
    uitest::LocalServerFixture ownPages { runtime.executors(), registry, &logger, app::defaultAssetsFolder() };
    ASSERT_TRUE(ownPages.waitUntilReady());
    const std::string spoof = "spoof&id=Fake+Device._oca._tcp.local.";
    // The TXT record has a "__proto__" key and an fw value whose leading bytes are not UTF-8.
    uitest::announce(*registry, "spoof&id=Fake+Device", "_oca._tcp.",
        { { "model", "QYRA-1" }, { "__proto__", "polluted" },
            { "fw",
                std::string("\xff\xfe"
                            "1.0") } });
    registry->addManualEntry("10.0.0.5", "10.0.0.5", 65000, TransportProtocol::tcp);
    auto& view = open(ownPages.url());

    clickRow(view, spoof);
    EXPECT_EQ(loadedURL(view, ownPages.url() + "/manage.html?id=spoof%26id%3DFake%2BDevice._oca._tcp.local."),
        ownPages.url() + "/manage.html?id=spoof%26id%3DFake%2BDevice._oca._tcp.local.");
    // Joining every "id" value with "|" returns the whole id, so the page sees a single id
    // parameter with nothing split off.
    EXPECT_EQ(pageValue(view, "new URLSearchParams(location.search).getAll('id').join('|')"), spoof);
    ASSERT_TRUE(uitest::iterateUntil([&] {
        return pageValue(view, "String(document.getElementById('waiting').hidden)") == "true";
    })) << "the page is still waiting for its record";
    EXPECT_EQ(pageValue(view, "document.getElementById('id').textContent"), spoof);
    // Rows appear sorted by key, and the invalid bytes reach the page as replacement characters
    // ahead of "1.0".
    EXPECT_EQ(pageValue(view,
                  "Array.from(document.getElementById('txt').rows).map(r => r.cells[0].textContent + '=' + "
                  "r.cells[1].textContent).join('|')"),
        "__proto__=polluted|fw=\uFFFD\uFFFD"
        "1.0|model=QYRA-1");
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(windows.back()->gobj()), "content-odd-id.png"));

    clickRow(view, "manual:10.0.0.5:65000:tcp");
    loadedURL(view, ownPages.url() + "/manage.html?id=manual%3A10.0.0.5%3A65000%3Atcp");
    // URLSearchParams decodes the %3A escapes, so the manual id reaches the page with its colons
    // unchanged.
    EXPECT_EQ(pageValue(view, "new URLSearchParams(location.search).get('id')"), "manual:10.0.0.5:65000:tcp");
}

} // namespace

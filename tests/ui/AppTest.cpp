/*
 * Tests the whole application through a GLib runtime. SetUp builds it from injected factories: an
 * update controller whose feed fetcher the test controls, a server manager serving test pages on
 * the test port range, and a registry with quiet browsers. It then registers the application on
 * the session bus under a per-test id. The tests cover start-up log order, a second window,
 * scene-phase changes, the check-for-updates action and its dialogs, the menu, quitting, and feeds
 * that are hostile or broken. AppWithStalledUpdateLookup runs the real update check against a name
 * server that never answers.
 */
#include "app/ui/OstriloManagerApp.h"

#include "GtkTestSupport.h"
#include "LocalServerFixture.h"
#include "RegistryFixture.h"
#include "app/ui/DiscoveryPanelViewLogic.h"
#include "support/Descriptors.h"
#include "updater/FeedDownload.h"
#include "updater/LoopbackFeedServer.h"
#include "updater/SilentNameServer.h"
#include "updater/UpdateError.h"

#include <gtest/gtest.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/messagedialog.h>
#include <webkit/webkit.h>

#include <atomic>
#include <csignal>
#include <set>

namespace {

using namespace std::chrono_literals;

// The application as the executable builds it, with a registry whose browsers stay quiet,
// the real server manager serving the test pages, and an update feed the test answers.
class AppTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The factories capture this and run later, inside create or on activation. The fixture
        // members they read must therefore be set before SetUp or before the first activation.
        application = appui::OstriloManagerApp::create({
            .executors = runtime.executors(),
            .logger = &logger,
            .makeUpdateController =
                [this] {
                    return std::make_shared<app::UpdateController>(app::UpdateController::Dependencies {
                        .mainExecutor = runtime.executors().main,
                        .userDriver = std::make_shared<appui::UpdateDialogDriver>(application.get()),
                        .feedFetcher = realUpdateCheck
                            ? updater::FeedFetcher {}
                            : [this](const std::string& url, const updater::FeedLimits& limits,
                                  const std::atomic<bool>& abandon) -> std::string {
                            // A test-set feed wins. Otherwise the fetch polls every 5 ms until
                            // releaseFeed or abandon is set, then throws. Every held check
                            // therefore ends with the unreachable-server error.
                            if (feed)
                                return feed(url, limits, abandon);
                            while (!releaseFeed && !abandon)
                                std::this_thread::sleep_for(5ms);
                            throw updater::UpdateError("The update server cannot be reached.");
                        },
                    });
                },
            .makeServerManager =
                [this] {
                    return app::APIServerManager::create({
                        .executors = runtime.executors(),
                        .logger = &logger,
                        .portRange = uitest::appTestPorts,
                        .assetsFolder = OSTRILO_UI_TEST_PAGES,
                    });
                },
            .makeMdnsDiscovery = [this] { return uitest::makeRegistry(runtime.executors(), &logger, true); },
            // Generous: in a sanitizer build on a busy machine, the focus can take longer than
            // the default to pass from a window to its new sheet.
            .phaseSettleTime = phaseSettleTime,
            // One id per test: an id stays taken on the session bus for the whole process.
            .applicationID = "org.ostrilo.OstriloManagerTest"
                + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        });
        // Registration fails when the id is already taken on the bus, which is why each test
        // builds its own id.
        GError* error = nullptr;
        ASSERT_TRUE(g_application_register(G_APPLICATION(application->gobj()), nullptr, &error))
            << (error ? error->message : "");
    }
    void TearDown() override
    {
        // Set first, so a fetch held on another thread ends before shutdown waits on it.
        releaseFeed = true;
        if (!application)
            return;
        // A weak pointer only observes the registry, so the wait below ends once the application
        // has let go of it. Prober tasks are cancelled before shutDown, and iteration runs before
        // and after so that their queued handlers can finish.
        std::weak_ptr<discovery::MDNSServiceDiscovery> registry = application->mdnsDiscovery();
        for (const auto& [id, task] : registry.lock()->proberTasks())
            task.cancel();
        application->shutDown();
        uitest::iterateFor(200ms);
        application.reset();
        EXPECT_TRUE(uitest::iterateUntil([&] { return registry.expired(); }, 5s));
        uitest::iterateFor(300ms);
    }

    // A missing line gives lines().size(). An EXPECT_LT whose first line is missing therefore
    // fails, as does one where both are missing.
    std::size_t lineIndex(const std::string& line) const
    {
        auto lines = logger.lines();
        return std::size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }

    // The update dialog shown now, once there is one.
    static Gtk::MessageDialog* shownDialog()
    {
        // Keeps the last visible MessageDialog among the toplevels. It stays null when none
        // appears before iterateUntil gives up.
        Gtk::MessageDialog* dialog = nullptr;
        uitest::iterateUntil([&] {
            for (auto* w : Gtk::Window::list_toplevels())
                if (auto* d = dynamic_cast<Gtk::MessageDialog*>(w); d && d->get_visible())
                    dialog = d;
            return dialog != nullptr;
        });
        return dialog;
    }
    // Depth-first over the children; the first LinkButton found wins.
    static Gtk::LinkButton* findLink(Gtk::Widget& widget)
    {
        if (auto* link = dynamic_cast<Gtk::LinkButton*>(&widget))
            return link;
        for (auto* child = widget.get_first_child(); child; child = child->get_next_sibling())
            if (auto* link = findLink(*child))
                return link;
        return nullptr;
    }

    testsupport::CapturingLogger logger;
    uitest::GlibRuntime runtime;
    std::atomic<bool> releaseFeed { false };
    // When set before a check, fetches the feed in place of the held answer above.
    updater::FeedFetcher feed;
    // Set before SetUp: the update check downloads the real feed address, as the application's.
    bool realUpdateCheck = false;
    // Also used by the tests as a wait, doubled, for the focus to settle.
    static constexpr auto phaseSettleTime = 1s;
    Glib::RefPtr<appui::OstriloManagerApp> application;
};

TEST_F(AppTest, BannerFirstThenPlaceholderThenTheServerRootAndDiscovery)
{
    // The banner is logged while SetUp creates the application, before any activation.
    auto lines = logger.lines();
    ASSERT_GE(lines.size(), 3u);
    const std::string rule(40, '=');
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
        (std::vector<std::string> { rule, "🟢🟢🟢 APP IS STARTING 🟢🟢🟢", rule }));

    application->activate();
    auto windows = application->appWindows();
    ASSERT_EQ(windows.size(), 1u);
    auto* window = windows[0];
    int width = 0, height = 0;
    window->get_default_size(width, height);
    EXPECT_EQ(width, 1150);
    EXPECT_EQ(height, 600);
    EXPECT_NE(window->contentView().placeholder(), nullptr); // until the server is ready
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(window->gobj()), "app-placeholder.png"));

    // The web view replaces the placeholder only once the server is ready. The URL it loaded must
    // be the server's root.
    ASSERT_TRUE(uitest::iterateUntil([&] { return window->contentView().webView() != nullptr; }));
    const auto& url = application->serverManager()->serverURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(window->contentView().webView()->coordinator()->lastLoadedURL(), *url);
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->mdnsDiscovery()->isDiscovering(); }));
    // Start-up order: the server starts, then reports ready, and only then does discovery start.
    EXPECT_LT(lineIndex("🟢 .task modifier called - starting server..."), lineIndex("✅ Server ready at " + *url));
    EXPECT_LT(lineIndex("✅ Server ready at " + *url), lineIndex("🟢 Starting mDNS discovery..."));
    uitest::iterateUntil([&] { return !webkit_web_view_is_loading(window->contentView().webView()->webKitWebView()); });
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(window->gobj()), "app-window.png"));
}

TEST_F(AppTest, SecondWindowSharesTheObjectsWithItsOwnSelection)
{
    application->activate();
    auto* first = application->appWindows().at(0);
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->mdnsDiscovery()->isDiscovering(); }));
    // A manual entry gives the panel one row without relying on the quiet browsers.
    application->mdnsDiscovery()->addManualEntry("10.0.0.5", "10.0.0.5", 65000, discovery::TransportProtocol::tcp);
    uitest::iterateUntil([&] { return first->contentView().panel().rowWidget(0) != nullptr; });
    ASSERT_NE(first->contentView().panel().rowWidget(0), nullptr);
    // Clicking the row selects it in the first window only. The second window, opened after it,
    // must start with no selection.
    g_signal_emit_by_name(first->contentView().panel().rowWidget(0)->gobj(), "clicked");

    application->activate_action("new-window");
    ASSERT_EQ(application->appWindows().size(), 2u);
    // The order of appWindows() is not relied on: the second window is whichever one is not first.
    auto* second
        = application->appWindows().at(1) == first ? application->appWindows().at(0) : application->appWindows().at(1);
    ASSERT_TRUE(uitest::iterateUntil([&] {
        return logger.count("🟢 Starting mDNS discovery...") == 2 && second->contentView().webView() != nullptr
            && second->contentView().panel().rows().size() == 1;
    }));
    // The second activation finds the server and discovery running and logs each skip once.
    EXPECT_EQ(logger.count("⚠️ Server already running, skipping start"), 1u);
    EXPECT_EQ(logger.count("⚠️ mDNS discovery already running"), 1u);
    EXPECT_TRUE(first->contentView().selection().selectedService());
    EXPECT_FALSE(second->contentView().selection().selectedService());
    EXPECT_EQ(
        second->contentView().webView()->coordinator()->lastLoadedURL(), application->serverManager()->serverURL());
}

TEST_F(AppTest, PhaseChangesPrintAndActivationRestartsDiscovery)
{
    application->activate();
    auto* window = application->appWindows().at(0);
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->mdnsDiscovery()->isDiscovering(); }));
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->scenePhase() == app::ScenePhase::active; }));
    // Cleared so that only lines from the steps below are checked.
    logger.clear();

    // The manual-entry sheet belongs to the window: taking the focus, it changes nothing.
    g_signal_emit_by_name(window->contentView().panel().plusButton().gobj(), "clicked");
    ASSERT_NE(window->contentView().panel().sheet(), nullptr);
    // Twice the settle time gives a focus change through the sheet the chance to show up as a
    // phase change, if it were to cause one.
    uitest::iterateFor(phaseSettleTime * 2);
    g_signal_emit_by_name(window->contentView().panel().sheet()->cancelButton().gobj(), "clicked");
    window->present();
    uitest::iterateFor(phaseSettleTime * 2);
    EXPECT_EQ(application->scenePhase(), app::ScenePhase::active);
    for (const auto& line : logger.lines())
        EXPECT_EQ(line.find("ScenePhase"), std::string::npos) << line;

    // Another toplevel takes the focus: the application becomes inactive, then active again.
    Gtk::Window other;
    other.present();
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->scenePhase() == app::ScenePhase::inactive; }));
    EXPECT_TRUE(logger.contains("🔄 ScenePhase changed: active → inactive"));
    EXPECT_TRUE(logger.contains("⏸️ App became inactive..."));
    other.hide();
    window->present();
    ASSERT_TRUE(uitest::iterateUntil([&] { return logger.contains("✅ Server still running, no action needed"); }));
    auto lines = logger.lines();
    auto at = std::find(lines.begin(), lines.end(), "🔄 ScenePhase changed: inactive → active");
    ASSERT_NE(at, lines.end());
    // The line right after the phase change must be the activation message.
    EXPECT_EQ(*(at + 1), "▶️ App became active!");
    EXPECT_TRUE(logger.contains("🔄 Restarting mDNS discovery..."));
}

TEST_F(AppTest, CheckForUpdatesFollowsTheUpdatersFlagAndShowsTheOutcome)
{
    application->activate();
    auto action = application->checkForUpdatesAction();
    ASSERT_TRUE(action);
    ASSERT_TRUE(uitest::iterateUntil([&] { return action->get_enabled(); }));
    EXPECT_TRUE(application->updateController()->canCheckForUpdates());

    application->activate_action("check-for-updates");
    // The action is disabled while a check runs. Releasing the feed makes the held fetch throw,
    // and the action becomes enabled again.
    ASSERT_TRUE(uitest::iterateUntil([&] { return !action->get_enabled(); })); // a check runs
    releaseFeed = true;
    ASSERT_TRUE(uitest::iterateUntil([&] { return action->get_enabled(); }));

    // The outcome is shown in a dialog.
    Gtk::MessageDialog* dialog = nullptr;
    ASSERT_TRUE(uitest::iterateUntil([&] {
        for (auto* w : Gtk::Window::list_toplevels())
            if (auto* d = dynamic_cast<Gtk::MessageDialog*>(w); d && d->get_visible())
                dialog = d;
        return dialog != nullptr;
    }));
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(dialog->gobj()), "app-update-dialog.png"));
    dialog->response(Gtk::ResponseType::OK);
}

TEST_F(AppTest, MenuPlacesCheckForUpdatesRightAfterTheInformationItem)
{
    auto menubar = application->get_menubar();
    ASSERT_TRUE(menubar);
    // Expected layout: the first menubar item's submenu, its first section, with about and
    // check-for-updates as items 0 and 1.
    auto appMenu = menubar->get_item_link(0, Gio::MenuModel::Link::SUBMENU);
    ASSERT_TRUE(appMenu);
    auto section = appMenu->get_item_link(0, Gio::MenuModel::Link::SECTION);
    ASSERT_TRUE(section);
    ASSERT_GE(section->get_n_items(), 2);
    Glib::VariantBase first, second;
    first = section->get_item_attribute(0, Gio::MenuModel::Attribute::ACTION, Glib::VariantType("s"));
    second = section->get_item_attribute(1, Gio::MenuModel::Attribute::ACTION, Glib::VariantType("s"));
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(first).get(), "app.about");
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(second).get(), "app.check-for-updates");
    auto label = section->get_item_attribute(1, Gio::MenuModel::Attribute::LABEL, Glib::VariantType("s"));
    EXPECT_EQ(Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(label).get(), "Check for Updates...");
}

TEST_F(AppTest, QuitFromTheMenuOrCtrlQClosesEveryWindow)
{
    auto menubar = application->get_menubar();
    ASSERT_TRUE(menubar);
    auto appMenu = menubar->get_item_link(0, Gio::MenuModel::Link::SUBMENU);
    ASSERT_TRUE(appMenu);
    // Quit is the last item of the app menu's last section.
    auto last = appMenu->get_item_link(appMenu->get_n_items() - 1, Gio::MenuModel::Link::SECTION);
    ASSERT_TRUE(last);
    auto text = [&](int index, Gio::MenuModel::Attribute attribute) {
        auto value = last->get_item_attribute(index, attribute, Glib::VariantType("s"));
        return Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
    };
    EXPECT_EQ(text(last->get_n_items() - 1, Gio::MenuModel::Attribute::ACTION), "app.quit");
    EXPECT_EQ(text(last->get_n_items() - 1, Gio::MenuModel::Attribute::LABEL), "Quit");
    EXPECT_EQ(application->get_accels_for_action("app.quit"), std::vector<Glib::ustring> { "<Control>q" });

    // The key, typed into one of two windows, closes both as their close buttons would.
    application->activate();
    application->activate_action("new-window");
    auto windows = application->appWindows();
    ASSERT_EQ(windows.size(), 2u);
    ASSERT_TRUE(uitest::iterateUntil([&] { return windows[0]->get_mapped() && windows[1]->get_mapped(); }));
    // The shortcut is typed into one window, and both must close.
    ASSERT_TRUE(uitest::typeKeys(GTK_WIDGET(windows[0]->gobj()), "ctrl+q"));
    EXPECT_TRUE(uitest::iterateUntil([&] { return application->appWindows().empty(); }, 5s));
    uitest::iterateFor(100ms);
    // A closed window is gone with its content: nothing of it holds the registry any more.
    auto holders = application->mdnsDiscovery().use_count();

    // The menu item does the same.
    application->activate();
    ASSERT_EQ(application->appWindows().size(), 1u);
    // The start-up task has finished, so the new window holds its references to the registry.
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->appWindows()[0]->startUpTask().isFinished(); }));
    EXPECT_GT(application->mdnsDiscovery().use_count(), holders);
    application->activate_action("quit");
    EXPECT_TRUE(uitest::iterateUntil([&] { return application->appWindows().empty(); }, 5s));
    uitest::iterateFor(100ms);
    EXPECT_EQ(application->mdnsDiscovery().use_count(), holders);
}

TEST_F(AppTest, UpdateDialogLinksTheDownloadPage)
{
    application->activate();
    appui::UpdateDialogDriver driver(application.get());

    // Characters that mean something in markup and in a query reach the link unchanged.
    const std::string page = "https://updates.example/get?a=1&b=<2>&c=\"x\"'";
    driver.showUpdateFound({ "2.0.0", page });
    auto* dialog = shownDialog();
    ASSERT_NE(dialog, nullptr);
    // The version is wrapped in the Unicode isolate marks U+2068 and U+2069.
    EXPECT_EQ(dialog->property_secondary_text().get_value(), "Ostrilo Manager \u20682.0.0\u2069 is now available.");
    auto* link = findLink(*dialog);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->get_uri().raw(), page);
    EXPECT_EQ(link->get_label().raw(), "\u2068" + page + "\u2069");
    std::vector<std::string> opened;
    // Connected before the default handler: returning true marks the link as handled, so the
    // default handler does not open it.
    link->signal_activate_link().connect(
        [&] {
            opened.push_back(link->get_uri().raw());
            return true; // opened here instead of in a browser
        },
        false);
    g_signal_emit_by_name(link->gobj(), "clicked");
    EXPECT_EQ(opened, std::vector<std::string> { page });
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(dialog->gobj()), "app-update-found-dialog.png"));
    dialog->response(Gtk::ResponseType::OK);
    ASSERT_TRUE(uitest::iterateUntil([&] { return !dialog->get_visible(); }));
    uitest::iterateFor(50ms);

    // A feed without a page, or with one that is not https, gives no link.
    for (const char* page : { "", "http://updates.example/get", "file:///etc/passwd" }) {
        SCOPED_TRACE(page);
        driver.showUpdateFound({ "2.0.0", page });
        dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(findLink(*dialog), nullptr);
        dialog->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(uitest::iterateUntil([&] { return !dialog->get_visible(); }));
        uitest::iterateFor(50ms);
    }
}

// The link and the version are pasted in unescaped, so each test string reaches the feed parser
// exactly as written.
std::string appcastWith(const std::string& version, const std::string& link)
{
    return R"(<?xml version="1.0"?><rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">)"
           "<channel><item><link>"
        + link + "</link><enclosure sparkle:version=\"" + version + "\"/></item></channel></rss>";
}

// Appends count combining acute accents (U+0301). For example, ("9", 3) gives a 9 carrying three
// marks.
std::string withMarks(std::string base, int count)
{
    for (int i = 0; i < count; ++i)
        base += "\u0301";
    return base;
}

// Feeds a hostile or broken server could send, fetched over real HTTP and shown in the real
// dialog: what comes from the feed stays on one bounded line that cannot reach beyond itself,
// a feed no real one resembles is refused, and only an https page is linked.
TEST_F(AppTest, HostileFeedsReachTheDialogBounded)
{
    testsupport::LoopbackFeedServer server;
    // Set before activation, so every check downloads from the loopback server over real HTTP.
    feed = [&](const std::string&, const updater::FeedLimits& limits, const std::atomic<bool>& abandon) {
        return updater::FeedClient().download(server.url(), limits, abandon);
    };
    const std::string page = "https://updates.example/get";
    const std::string longPage = page + "?" + std::string(1900, 'q');
    struct Case {
        const char* what;
        std::string feed;
        std::string title;
        std::string detail;
        std::string linkTarget; // empty: no link
    };
    // Twenty marks on a digit are shown with eight. Versions over 64 bytes become an error without
    // a link. An override in the link drops the link. A long https link is still linked, and its
    // label is bounded below.
    const Case cases[] = {
        { "an override in the version", appcastWith("9.9\u202E", page), "A new version is available!",
            "Ostrilo Manager \u20689.9\u2069 is now available.", page },
        { "marks piled on a digit", appcastWith(withMarks("9", 20), page), "A new version is available!",
            "Ostrilo Manager \u2068" + withMarks("9", 8) + "\u2069 is now available.", page },
        { "a letter and 300,000 combining marks", appcastWith(withMarks("a", 300000), page), "Update Error!",
            "The update feed has a version longer than 64 bytes", "" },
        { "900 KB of plain text", appcastWith(std::string(900 * 1024, '9'), page), "Update Error!",
            "The update feed has a version longer than 64 bytes", "" },
        { "an override in the link", appcastWith("9.9", "https://updates.example/\u202Eexe.pdf"),
            "A new version is available!", "Ostrilo Manager \u20689.9\u2069 is now available.", "" },
        { "a plain http link", appcastWith("9.9", "http://updates.example/get"), "A new version is available!",
            "Ostrilo Manager \u20689.9\u2069 is now available.", "" },
        { "a long link", appcastWith("9.9", longPage), "A new version is available!",
            "Ostrilo Manager \u20689.9\u2069 is now available.", longPage },
    };
    application->activate();
    auto action = application->checkForUpdatesAction();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.answer({ 200, c.feed });
        // Waits for the previous check to finish before starting the next.
        ASSERT_TRUE(uitest::iterateUntil([&] { return action->get_enabled(); }));
        application->activate_action("check-for-updates");
        auto* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(uitest::iterateUntil([&] { return dialog->get_mapped(); }));
        EXPECT_EQ(dialog->property_text().get_value().raw(), c.title);
        EXPECT_EQ(dialog->property_secondary_text().get_value().raw(), c.detail);
        auto* link = findLink(*dialog);
        if (c.linkTarget.empty()) {
            EXPECT_EQ(link, nullptr);
        } else {
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(link->get_uri().raw(), c.linkTarget);
            // The label may run 3 code points past maximumDisplayCodePoints, however long the
            // link.
            EXPECT_LE(
                g_utf8_strlen(link->get_label().c_str(), -1), glong(appui::OneLineText::maximumDisplayCodePoints + 3));
        }
        // The dialog fits the screen (1280 × 800) however long what the feed sent.
        EXPECT_LE(dialog->get_width(), 1280);
        EXPECT_LE(dialog->get_height(), 800);
        dialog->response(Gtk::ResponseType::OK);
        ASSERT_TRUE(uitest::iterateUntil([&] { return !dialog->get_visible(); }));
    }
}

// The application's own update check, whose lookup of the update host meets a name server
// that never answers.
class AppWithStalledUpdateLookup : public AppTest {
protected:
    void SetUp() override
    {
        // Without the resolver the lookup would not stall, so the test is skipped rather than run
        // without its condition.
        if (!nameServer.available())
            GTEST_SKIP() << "needs the private resolver of scripts/with-silent-resolver.sh";
        // Set before AppTest::SetUp, where the update-controller factory reads it.
        realUpdateCheck = true;
        AppTest::SetUp();
    }
    // Starts a check and returns once its lookup has reached the name server.
    void startCheck()
    {
        ASSERT_TRUE(uitest::iterateUntil([&] { return application->checkForUpdatesAction()->get_enabled(); }));
        application->activate_action("check-for-updates");
        // Once the query arrives, the check is blocked on a lookup that never gets an answer.
        ASSERT_TRUE(uitest::iterateUntil([&] { return nameServer.queryArrived(); }, 10s));
    }
    // Inodes of the sockets among this process's open descriptors. Comparing two snapshots shows
    // which sockets the check opened.
    static std::set<ino_t> ownSockets()
    {
        std::set<ino_t> inodes;
        for (const auto& descriptor : testsupport::openDescriptors())
            if (auto inode = testsupport::socketInodeOf("/proc/self/fd/" + std::to_string(descriptor.fd)))
                inodes.insert(inode);
        return inodes;
    }

    testsupport::SilentNameServer nameServer;
};

// Quitting, as a session ending does, is not held up by the lookup.
TEST_F(AppWithStalledUpdateLookup, QuitIsNotHeldUp)
{
    application->activate();
    startCheck();
    const auto started = std::chrono::steady_clock::now();
    // SIGTERM must close every window and finish shutting down within 2 s, while the lookup is
    // still pending.
    std::raise(SIGTERM);
    ASSERT_TRUE(uitest::iterateUntil([&] { return application->appWindows().empty(); }, 5s));
    application->shutDown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// A window opened meanwhile starts the web view's processes: they get none of the check's
// descriptors.
TEST_F(AppWithStalledUpdateLookup, AWindowOpenedMeanwhileGetsNoneOfTheChecksDescriptors)
{
    // Taken before the check starts, so the difference afterwards is the check's own sockets.
    const auto before = ownSockets();
    startCheck();
    std::set<ino_t> checks;
    for (auto inode : ownSockets())
        if (!before.contains(inode))
            checks.insert(inode);
    ASSERT_FALSE(checks.empty()) << "the check holds sockets of its own";

    application->activate();
    ASSERT_EQ(application->appWindows().size(), 1u);
    auto* window = application->appWindows()[0];
    ASSERT_TRUE(uitest::iterateUntil([&] { return window->contentView().webView() != nullptr; }));
    std::set<std::string> programs;
    // Waits until both web view processes exist among this process's descendants.
    ASSERT_TRUE(uitest::iterateUntil([&] {
        programs.clear();
        for (const auto& [pid, program] : testsupport::descendantProcesses())
            programs.insert(program);
        return programs.contains("WebKitWebProcess") && programs.contains("WebKitNetworkProcess");
    }));
    // Any descendant holding one of the check's socket inodes would have inherited a descriptor
    // from the check.
    for (const auto& [pid, program] : testsupport::descendantProcesses())
        for (auto inode : testsupport::socketInodesOf(pid))
            EXPECT_FALSE(checks.contains(inode)) << program << " (" << pid << ") holds socket " << inode;
}

} // namespace

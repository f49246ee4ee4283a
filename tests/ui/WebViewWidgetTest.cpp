/*
 * Drives the application's WebView widget inside a real GTK window against local HTTP servers, and
 * checks what the widget hands the loaded page by running JavaScript in it. Each test builds a
 * view through makeView and feeds it update() calls. Each update carries a URL, an optional JSON
 * record and a close callback. The test then turns the GLib main loop with iterateUntil or
 * iterateFor until page state, the count of finished loads or log lines show the expected result.
 * File choosing is steered through the open-panel factory. PanelRecorder keeps the real panels so
 * a test can emit chooser responses, while ScriptedChoice answers every request with fixed paths.
 */
#include "app/ui/WebView.h"

#include "GtkTestSupport.h"
#include "LocalServerFixture.h"
#include "PageServer.h"
#include "support/TestRuntime.h"

#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/window.h>
#include <webkit/webkit.h>

namespace {

using namespace std::chrono_literals;

// Captures the panels the web view opens, so the test can answer them.
struct PanelRecorder {
    // Keeps a strong reference to each panel the view asked for, in request order, so index 0 is
    // the first chooser opened and the test can still reach it after the page's request.
    std::vector<std::shared_ptr<appui::NativeOpenPanel>> panels;
    // The factory captures this, so the recorder has to live as long as any view built with it; in
    // the fixture the view is declared after it and is also reset in TearDown.
    appui::OpenPanelFactory factory()
    {
        return [this] {
            auto panel = std::make_shared<appui::NativeOpenPanel>();
            panels.push_back(panel);
            return panel;
        };
    }
};

// Answers every file request with fixed paths on the next turn of the loop, as a person
// picking them in the chooser would.
struct ScriptedChoice {
    // Paths every later request is answered with; a test may replace them between requests, since
    // each begin() copies the list current at that moment.
    std::vector<std::string> paths;
    // Parameters of every request in order, so a test can check the first request or only the
    // newest one through back().
    std::vector<appui::OpenPanelParameters> asked;

    // A panel that never shows a chooser and only reports to its owner.
    struct Panel final : appui::OpenPanel {
        explicit Panel(ScriptedChoice& owner)
            : owner(owner)
        {
        }
        // The parent window is ignored. The answer is deferred to an idle callback rather than
        // given inside begin(), so the view gets it on a later loop turn, as it would from a real
        // chooser.
        void begin(
            Gtk::Window*, const appui::OpenPanelParameters& parameters, appui::OpenPanelCompletion ended) override
        {
            owner.asked.push_back(parameters);
            Glib::signal_idle().connect_once([ended, paths = owner.paths] { ended(paths); });
        }
        // A reference, not a copy, so requests recorded here land in the test's own
        // ScriptedChoice.
        ScriptedChoice& owner;
    };
    appui::OpenPanelFactory factory()
    {
        // Each request gets a fresh Panel bound to this same ScriptedChoice.
        return [this] { return std::make_shared<Panel>(*this); };
    }
};

// Fixture owning the window, the servers, the loggers and the view under test, created anew for
// each test, so finishedLoads and the logs always start empty.
class WebViewWidget : public ::testing::Test {
protected:
    // Waits for the local server before any page is asked for; the fixed 800x600 window gives
    // snapshots a known size.
    void SetUp() override
    {
        ASSERT_TRUE(pages.waitUntilReady());
        window.set_default_size(800, 600);
        window.present();
    }
    // The view is detached from the window and destroyed before the window hides, then the loop
    // runs 50 ms so work queued by the teardown is handled inside this test.
    void TearDown() override
    {
        window.unset_child();
        view.reset();
        window.hide();
        uitest::iterateFor(50ms);
    }

    // Replaces any earlier view. A null panel factory falls back to the recorder, so tests that
    // don't care about choosing still get inspectable panels. acceleratedContent false makes the
    // settings report the NEVER hardware-acceleration policy, as a test below checks.
    appui::WebView& makeView(std::chrono::milliseconds loadTimeout = 60s, appui::OpenPanelFactory panels = nullptr,
        bool acceleratedContent = true, appui::UploadLimits uploadLimits = {})
    {
        view = std::make_unique<appui::WebView>(appui::WebView::Options { .logger = &logger,
            .loadTimeout = loadTimeout,
            .openPanelFactory = panels ? std::move(panels) : recorder.factory(),
            .acceleratedContent = acceleratedContent,
            .uploadLimits = uploadLimits });
        window.set_child(*view);
        // Counts only WEBKIT_LOAD_FINISHED events into finishedLoads; tests wait for it to reach
        // 1, 2 or 3 to know another navigation ended. The unary plus turns the captureless lambda
        // into the plain function pointer G_CALLBACK needs.
        g_signal_connect(view->webKitWebView(), "load-changed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                if (e == WEBKIT_LOAD_FINISHED)
                    ++*static_cast<int*>(p);
            }),
            &finishedLoads);
        return *view;
    }

    // Evaluates an expression in the page and returns its value as text.
    std::string pageValue(const std::string& expression)
    {
        // Scripts that act only for their effect end in ", 'ok'", so the evaluation still returns
        // a plain string.
        return testsupport::evaluateScript(view->webKitWebView(), expression);
    }

    // Saves the visible region as a PNG under the artifact path, and returns false when no texture
    // came back or saving failed.
    bool savePageSnapshot(const std::string& name)
    {
        struct Shot {
            bool done = false;
            bool saved = false;
            std::string path;
        } shot { false, false, uitest::artifactPath(name).string() };
        // shot lives on this stack frame; the wait below keeps the frame alive until the async
        // callback has written into it.
        webkit_web_view_get_snapshot(
            view->webKitWebView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            +[](GObject* source, GAsyncResult* res, gpointer data) {
                auto* s = static_cast<Shot*>(data);
                // The error is dropped by passing nullptr; a failed snapshot just leaves saved
                // false.
                GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
                if (texture) {
                    s->saved = gdk_texture_save_to_png(texture, s->path.c_str());
                    g_object_unref(texture);
                }
                // done is set in every case, so the wait ends even when no texture arrived.
                s->done = true;
            },
            &shot);
        uitest::iterateUntil([&] { return shot.done; });
        return shot.saved;
    }

    std::string page(const std::string& path) const { return pages.url() + path; }

    // The server's own log, kept apart from logger so tests that expect the view to print nothing
    // aren't disturbed by server lines.
    testsupport::CapturingLogger serverLog;
    // Declared before pages, because pages is built from its executors and members initialise in
    // declaration order.
    uitest::GlibRuntime runtime;
    // The application's own HTTP server serves the pages; the slow one comes from a
    // server that never answers.
    uitest::LocalServerFixture pages { runtime.executors(), {}, &serverLog };
    uitest::PageServer slowServer { {} };
    // Another site on the same machine: a page that would take the record and close the
    // workspace if the bridge let it.
    uitest::PageServer foreignServer { { { "/foreign.html",
        "<!doctype html><title>Foreign</title><script>window.calls = 0;"
        "function loadDeviceData(d) { window.calls += 1; window.stolen = JSON.stringify(d); }</script>" } } };
    // What the view itself prints; tests compare exact lines or look for one line.
    testsupport::CapturingLogger logger;
    PanelRecorder recorder;
    Gtk::Window window;
    std::unique_ptr<appui::WebView> view;
    int finishedLoads = 0;
};

// A record reaches the page once, a re-render with the same URL causes neither a load nor a new
// record, and the page's own reload gets the first record back.
TEST_F(WebViewWidget, PageReceivesTheRecordOnceAndSameURLDoesNotReload)
{
    auto& web = makeView();
    const std::string url = page("/manage.html?id=manual:10.0.0.5:65000:tcp");
    nlohmann::json record = { { "id", "manual:10.0.0.5:65000:tcp" }, { "name", "10.0.0.5" }, { "isManual", true },
        { "manualHost", "10.0.0.5" }, { "manualPort", 65000 }, { "type", "_oca._tcp." },
        { "txtRecord", nlohmann::json::object() }, { "discoveredAt", 1700000000.5 } };
    // The first update starts the load; window.calls counts the page's record hand-overs, so "1"
    // means exactly one.
    web.update({ url, record, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));
    // Waited for separately from the load count, because the record may land after the
    // load-finished event.
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    EXPECT_EQ(nlohmann::json::parse(pageValue("document.body.dataset.record")), record);

    // Re-renderings with the same URL text and another record: no load, no new record.
    web.update({ url, nlohmann::json { { "id", "other" } }, nullptr });
    // Sent twice, so a repeated identical update is shown to change nothing either.
    web.update({ url, nlohmann::json { { "id", "other" } }, nullptr });
    // A fixed wait, because the test proves something does not happen; 300 ms gives a stray load
    // time to show.
    uitest::iterateFor(300ms);
    EXPECT_EQ(finishedLoads, 1);
    EXPECT_TRUE(uitest::saveWidgetPNG(GTK_WIDGET(window.gobj()), "webview-window.png"));
    EXPECT_TRUE(savePageSnapshot("webview-page.png"));

    // A reload by the page itself gets the first record again.
    pageValue("location.reload(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 2; }));
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    // The page gets the record from the first update for this URL, not the later one with id
    // "other".
    EXPECT_EQ(nlohmann::json::parse(pageValue("document.body.dataset.record"))["id"], "manual:10.0.0.5:65000:tcp");
}

// Where OpenGL renders on the CPU the application asks the web process to draw in software:
// pages still load, run and draw.
TEST_F(WebViewWidget, PagesDrawWithoutAcceleratedContent)
{
    // Passing false for acceleratedContent must show up as the NEVER policy in the view's WebKit
    // settings.
    auto& web = makeView(60s, nullptr, /*acceleratedContent=*/false);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(web.webKitWebView())),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    web.update({ page("/manage.html?id=manual:10.0.0.5:65000:tcp"),
        nlohmann::json { { "id", "manual:10.0.0.5:65000:tcp" }, { "name", "Desk Amp" } }, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    EXPECT_TRUE(savePageSnapshot("webview-software-page.png"));
}

TEST_F(WebViewWidget, CloseManageReachesTheNewestCallback)
{
    auto& web = makeView();
    int closes = 0;
    // The first callback fails the test if ever run; the second update with the same URL must
    // replace it without a reload.
    web.update({ page("/manage.html?id=a"), nlohmann::json { { "id", "a" } }, [] { FAIL() << "stale callback"; } });
    web.update({ page("/manage.html?id=a"), nlohmann::json { { "id", "a" } }, [&] { ++closes; } });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));
    // Two routes to the same callback: the page's close button, then a raw message whose body is
    // just a number, so the body's value does not decide whether closing happens.
    pageValue("document.getElementById('close').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return closes == 1; }));
    pageValue("window.webkit.messageHandlers.closeManage.postMessage(42), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return closes == 2; }));
}

TEST_F(WebViewWidget, PageErrorIsPrinted)
{
    auto& web = makeView();
    // throws.html makes the hand-over fail; the log must get a line that starts with the prefix
    // (rfind at 0 tests a prefix) and names the page's error text.
    web.update({ page("/throws.html"), nlohmann::json { { "id", "a" } }, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] {
        for (const auto& line : logger.lines())
            if (line.rfind("❌ JS injection error: ", 0) == 0 && line.find("page refused") != std::string::npos)
                return true;
        return false;
    }));
}

TEST_F(WebViewWidget, FileInputOpensTheChooserAndCancelAnswersNothing)
{
    auto& web = makeView();
    // No record is given; the page still loads and its inputs work.
    web.update({ page("/manage.html?id=a"), std::nullopt, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));

    // The change listener counts events, so a cancelled choice can be shown to fire none.
    pageValue("window.changed = 0; document.getElementById('files').addEventListener('change', () => window.changed++);"
              "document.getElementById('files').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return recorder.panels.size() == 1; }));
    auto chooser = recorder.panels[0]->chooser();
    EXPECT_TRUE(chooser->get_select_multiple());
    EXPECT_EQ(chooser->get_action(), Gtk::FileChooser::Action::OPEN);
    EXPECT_FALSE(chooser->get_filter()); // no type filter
    // While the chooser is open the coordinator holds the page's completion; emitting the response
    // answers it at once, so the next check needs no loop turn.
    EXPECT_TRUE(web.coordinator()->hasPendingOpenPanelCompletion());

    // Emits the dialog's response directly, with no user and no visible dialog.
    g_signal_emit_by_name(chooser->gobj(), "response", GTK_RESPONSE_CANCEL);
    EXPECT_FALSE(web.coordinator()->hasPendingOpenPanelCompletion());
    // Gives the answer time to reach the web process before the page is asked what it has.
    uitest::iterateFor(200ms);
    EXPECT_EQ(pageValue("String(document.getElementById('files').files.length)"), "0");
    EXPECT_EQ(pageValue("String(window.changed)"), "0");

    // A directory input gets the folder chooser.
    pageValue("document.getElementById('folder').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return recorder.panels.size() == 2; }));
    EXPECT_EQ(recorder.panels[1]->chooser()->get_action(), Gtk::FileChooser::Action::SELECT_FOLDER);
    EXPECT_FALSE(recorder.panels[1]->chooser()->get_select_multiple());
    // Cancelled so no request stays open into teardown.
    g_signal_emit_by_name(recorder.panels[1]->chooser()->gobj(), "response", GTK_RESPONSE_CANCEL);
}

TEST_F(WebViewWidget, ChosenFileReachesThePage)
{
    auto& web = makeView();
    web.update({ page("/manage.html"), std::nullopt, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));
    auto file = uitest::artifactPath("chosen.txt");
    g_file_set_contents(file.c_str(), "hello", -1, nullptr);

    pageValue("document.getElementById('files').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return recorder.panels.size() == 1; }));
    auto chooser = recorder.panels[0]->chooser();
    // The loop then runs so the selection settles; the item count confirms one file before the
    // choice is accepted.
    ASSERT_TRUE(chooser->set_file(Gio::File::create_for_path(file.string())));
    uitest::iterateFor(300ms);
    auto chosen = chooser->get_files();
    ASSERT_EQ(chosen->get_n_items(), 1u);
    g_signal_emit_by_name(chooser->gobj(), "response", GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(uitest::iterateUntil(
        [&] { return pageValue("String(document.getElementById('files').files.length)") == "1"; }));
    EXPECT_EQ(pageValue("document.getElementById('files').files[0].name"), "chosen.txt");
}

TEST_F(WebViewWidget, DismantleAnswersAPendingRequestWithNothing)
{
    auto& web = makeView();
    web.update({ page("/manage.html"), std::nullopt, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));
    pageValue("document.getElementById('files').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return recorder.panels.size() == 1; }));
    // A weak_ptr watches the coordinator without keeping it alive, so its expiry shows that
    // destroying the view ended it.
    std::weak_ptr<appui::WebViewCoordinator> coordinator = web.coordinator();
    window.unset_child();
    view.reset();
    EXPECT_TRUE(coordinator.expired());
    // The panel ending afterwards finds nothing to answer.
    g_signal_emit_by_name(recorder.panels[0]->chooser()->gobj(), "response", GTK_RESPONSE_CANCEL);
    uitest::iterateFor(100ms);
}

TEST_F(WebViewWidget, SlowPageIsStoppedByTheLoadLimit)
{
    // A 400 ms load limit against a server that never answers.
    auto& web = makeView(400ms);
    bool failed = false;
    // Records whether the load failed with WebKit's cancelled error, which tells the limit
    // stopping the load apart from a network failure; returning FALSE leaves other handlers
    // running.
    g_signal_connect(web.webKitWebView(), "load-failed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer p) {
            *static_cast<bool*>(p) = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
            return FALSE;
        }),
        &failed);
    auto started = std::chrono::steady_clock::now();
    web.update({ slowServer.url("/slow"), std::nullopt, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return failed; }, 20s));
    // A little under 400 ms, so timer slack does not fail the test, while an early stop still
    // would.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
    // Exactly one request: the stopped load is not retried.
    EXPECT_EQ(slowServer.requests("/slow"), 1);
    EXPECT_TRUE(uitest::iterateUntil([&] { return !webkit_web_view_is_loading(web.webKitWebView()); }));
    EXPECT_TRUE(logger.lines().empty()); // a failed load prints nothing
}

TEST_F(WebViewWidget, InvalidURLIsPrintedAndNotLoaded)
{
    auto& web = makeView();
    // Text that is not a URL is logged with this exact line and never starts a load, so
    // finishedLoads stays 0.
    web.update({ "not a url", std::nullopt, nullptr });
    uitest::iterateFor(200ms);
    EXPECT_EQ(logger.lines(), std::vector<std::string> { "Invalid server URL: not a url" });
    EXPECT_EQ(finishedLoads, 0);
}

TEST_F(WebViewWidget, PageOfAnotherOriginGetsNoRecordAndCannotClose)
{
    auto& web = makeView();
    int closes = 0;
    const std::string own = page("/manage.html?id=a");
    web.update({ own, nlohmann::json { { "id", "a" } }, [&] { ++closes; } });
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));

    // Our page follows a link to the other site: that page gets no record, and its
    // close message is ignored.
    const std::string foreign = foreignServer.url("/foreign.html");
    // The foreign page defines the same loadDeviceData function, which would count calls and keep
    // a copy of what it was given.
    pageValue("location.href = '" + foreign + "', 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 2; }));
    ASSERT_EQ(pageValue("location.href"), foreign);
    uitest::iterateFor(300ms);
    EXPECT_EQ(pageValue("String(window.calls)"), "0");
    EXPECT_EQ(pageValue("typeof window.stolen"), "undefined");
    // Its effect is checked only later: a close posted from the foreign origin must not count.
    pageValue("window.webkit.messageHandlers.closeManage.postMessage('close'), 'ok'");

    // Back on our own page the record comes again and closing works; messages arrive in
    // order, so the foreign one was seen (and dropped) before this one.
    pageValue("location.href = '" + own + "', 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 3; }));
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    pageValue("window.webkit.messageHandlers.closeManage.postMessage('close'), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return closes >= 1; }));
    uitest::iterateFor(100ms);
    // After a further wait the count is exactly 1, so the foreign message added nothing.
    EXPECT_EQ(closes, 1);
}

// A frame of another origin inside a page the bridge loaded cannot close the workspace: it
// has no handler of its own, cannot reach the top frame's, and cannot send the top frame's
// stand-in its event. The top frame itself still can. (Our own pages forbid such frames by
// their policy; this page comes from a server that sets none.)
TEST_F(WebViewWidget, FrameOfAnotherOriginCannotClose)
{
    // The frame tries three ways to close and posts the outcome of each, as name:result, to its
    // parent.
    uitest::PageServer frameServer { { { "/frame.html",
        "<!doctype html><title>Frame</title><script>"
        "var tried = [];"
        "function attempt(what, f) { try { f(); tried.push(what + ':sent'); } catch (e) { tried.push(what + ':' + "
        "e.name); } }"
        "attempt('own', () => window.webkit.messageHandlers.closeManage.postMessage('close'));"
        "attempt('top', () => top.webkit.messageHandlers.closeManage.postMessage('close'));"
        "attempt('event', () => top.document.dispatchEvent(new Event('ostrilo-close-manage')));"
        "parent.postMessage(tried.join(','), '*');"
        "</script>" } } };
    // The top page collects every message it receives; the frame's URL comes from a second server,
    // so the frame is of another origin.
    uitest::PageServer framingServer { { { "/top.html",
        "<!doctype html><title>Top</title><script>window.reports = [];"
        "window.addEventListener('message', e => window.reports.push(String(e.data)));</script>"
        "<iframe src='"
            + frameServer.url("/frame.html") + "'></iframe>" } } };
    auto& web = makeView();
    int closes = 0;
    web.update({ framingServer.url("/top.html"), std::nullopt, [&] { ++closes; } });
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.reports.length)") == "1"; }));
    // Its own handler object is missing, hence TypeError; touching the top frame across origins
    // raises SecurityError for both remaining attempts.
    EXPECT_EQ(pageValue("window.reports[0]"), "own:TypeError,top:SecurityError,event:SecurityError");
    // A further wait shows no close arrived late.
    uitest::iterateFor(300ms);
    EXPECT_EQ(closes, 0);

    // The top frame's own page still closes, through the same stand-in.
    pageValue("window.webkit.messageHandlers.closeManage.postMessage('close'), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return closes == 1; }));
}

// Our own device page under its policy: an embedded frame of another origin is not loaded,
// while the page's own script file runs, takes the record and closes.
TEST_F(WebViewWidget, OwnPagePolicyKeepsForeignFramesOutAndItsOwnScriptsIn)
{
    auto& web = makeView();
    int closes = 0;
    web.update({ page("/manage.html?id=a"), nlohmann::json { { "id", "a" } }, [&] { ++closes; } });
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    EXPECT_EQ(nlohmann::json::parse(pageValue("document.body.dataset.record"))["id"], "a");

    // Request count before the frame is added; equality afterwards shows the refused frame never
    // reached the server.
    const auto requestsBefore = foreignServer.requests("/foreign.html");
    // Each policy violation the page reports is recorded by the directive it broke.
    pageValue("window.violations = []; document.addEventListener('securitypolicyviolation', "
              "e => window.violations.push(e.effectiveDirective));"
              "var f = document.createElement('iframe'); f.src = '"
        + foreignServer.url("/foreign.html")
        + "';"
          "document.body.appendChild(f); 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.violations.length)") != "0"; }));
    EXPECT_EQ(pageValue("window.violations[0]"), "frame-src");
    // An inline script is refused too.
    pageValue("var s = document.createElement('script'); s.textContent = 'window.inline = 1';"
              "document.body.appendChild(s); 'ok'");
    // An appended inline script would run during appendChild, so its absence can be checked at
    // once.
    EXPECT_EQ(pageValue("typeof window.inline"), "undefined");
    uitest::iterateFor(200ms);
    EXPECT_EQ(foreignServer.requests("/foreign.html"), requestsBefore);

    pageValue("document.getElementById('close').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil([&] { return closes == 1; }));
}

TEST_F(WebViewWidget, EndedWebProcessIsReloadedOnceAndLogged)
{
    auto& web = makeView();
    const std::string url = page("/manage.html?id=a");
    web.update({ url, nlohmann::json { { "id", "a" } }, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    pageValue("window.before = true, 'ok'");

    // Ends the page's web process; the view is expected to reload the same URL once and log it.
    webkit_web_view_terminate_web_process(web.webKitWebView());
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 2; }));
    EXPECT_TRUE(logger.contains("⚠️ Web content process ended (terminated), reloading " + url));
    // A new document in a new process, with the record handed over again.
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    // window.before was set in the old document, so undefined proves a fresh one.
    EXPECT_EQ(pageValue("typeof window.before"), "undefined");
    EXPECT_EQ(pageValue("location.href"), url);

    // Ending again: no second reload, no loop.
    webkit_web_view_terminate_web_process(web.webKitWebView());
    ASSERT_TRUE(uitest::iterateUntil(
        [&] { return logger.contains("❌ Web content process ended again (terminated), not reloading " + url); }));
    // A fixed wait shows no third load starts.
    uitest::iterateFor(500ms);
    EXPECT_EQ(finishedLoads, 2);

    // The next page the application shows loads in a fresh process.
    web.update({ page("/manage.html?id=b"), nlohmann::json { { "id", "b" } }, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 3; }));
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.calls)") == "1"; }));
    EXPECT_EQ(nlohmann::json::parse(pageValue("document.body.dataset.record"))["id"], "b");
}

TEST_F(WebViewWidget, ChosenFolderReachesThePageWithItsFilesAndRelativePaths)
{
    // A folder outside everything the web content process's sandbox shows.
    auto folder = uitest::artifactPath("upload-folder") / "Presets";
    std::filesystem::remove_all(folder.parent_path());
    auto write = [&](const std::filesystem::path& relative, const std::string& text) {
        std::filesystem::create_directories((folder / relative).parent_path());
        ASSERT_TRUE(g_file_set_contents((folder / relative).c_str(), text.c_str(), gssize(text.size()), nullptr));
    };
    write("a.txt", "alpha");
    write("sub/b.txt", "beta!");
    write("sub/deeper/c.json", "{\"gamma\":3}");
    // A dot-file is written but missing from the expected listing, so hidden files are not handed
    // on.
    write(".hidden", "left out");

    // Every request is answered with the folder path itself.
    ScriptedChoice choice { { folder.string() }, {} };
    auto& web = makeView(60s, choice.factory());
    web.update({ page("/manage.html"), std::nullopt, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));

    pageValue(
        "window.changed = 0; document.getElementById('folder').addEventListener('change', () => window.changed++);"
        "document.getElementById('folder').click(), 'ok'");
    // One change event means the whole folder arrived as one choice.
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.changed)") == "1"; }));
    ASSERT_EQ(choice.asked.size(), 1u);
    EXPECT_TRUE(choice.asked[0].allowsDirectories);

    // Every file, by its path below the chosen folder, with its contents, as the page reads it.
    pageValue("window.listing = null; Promise.all(Array.from(document.getElementById('folder').files).map("
              "f => f.text().then(t => f.webkitRelativePath + '|' + f.name + '|' + f.size + '|' + t)))"
              ".then(l => window.listing = l.sort().join('\\n')), 'ok'");
    // String(null) is "null" until the promise has filled the listing.
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.listing)") != "null"; }));
    EXPECT_EQ(pageValue("window.listing"),
        "Presets/a.txt|a.txt|5|alpha\n"
        "Presets/sub/b.txt|b.txt|5|beta!\n"
        "Presets/sub/deeper/c.json|c.json|11|{\"gamma\":3}");

    // A file input without the directory attribute still gets the chosen file itself.
    choice.paths = { (folder / "sub" / "b.txt").string() };
    pageValue("document.getElementById('files').click(), 'ok'");
    ASSERT_TRUE(uitest::iterateUntil(
        [&] { return pageValue("String(document.getElementById('files').files.length)") == "1"; }));
    EXPECT_FALSE(choice.asked.back().allowsDirectories);
    EXPECT_EQ(pageValue("document.getElementById('files').files[0].name"), "b.txt");
    // A file chosen for a plain input has no relative path.
    EXPECT_EQ(pageValue("document.getElementById('files').files[0].webkitRelativePath"), "");
    std::filesystem::remove_all(folder.parent_path());
}

// A folder beyond what one choice may hand on reaches the page as nothing, and the page is
// told why on the input it asked with; the log says so too.
TEST_F(WebViewWidget, FolderBeyondTheLimitsIsRefusedAndThePageIsTold)
{
    auto folder = uitest::artifactPath("upload-too-many") / "Presets";
    std::filesystem::remove_all(folder.parent_path());
    // create_directories is idempotent; the loop writes f0, f1 and f2 of one byte each, three
    // files against a limit of two.
    for (int i = 0; i < 3; ++i) {
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(g_file_set_contents((folder / ("f" + std::to_string(i))).c_str(), "x", 1, nullptr));
    }
    ScriptedChoice choice { { folder.string() }, {} };
    // Only maximumFiles is set; the message below shows the other limits as 512 MiB and 64 folders
    // deep.
    auto& web = makeView(60s, choice.factory(), true, { .maximumFiles = 2 });
    web.update({ page("/manage.html"), std::nullopt, nullptr });
    ASSERT_TRUE(uitest::iterateUntil([&] { return finishedLoads >= 1; }));

    pageValue("window.changed = 0; window.refused = null; var input = document.getElementById('folder');"
              "input.addEventListener('change', () => window.changed++);"
              "document.addEventListener('ostrilo-upload-refused', e => window.refused = e.detail);"
              "input.click(), 'ok'");
    // The refusal arrives as a document event whose detail holds the reason.
    ASSERT_TRUE(uitest::iterateUntil([&] { return pageValue("String(window.refused)") != "null"; }));
    const std::string told = "The folder is too large to hand to the page: one choice may hold at most 2 files and "
                             "512 MiB, 64 folders deep.";
    EXPECT_EQ(pageValue("window.refused"), told);
    // The same text is set as the input's validation message, so the page can show it on the input
    // that asked.
    EXPECT_EQ(pageValue("document.getElementById('folder').validationMessage"), told);
    EXPECT_EQ(pageValue("String(document.getElementById('folder').files.length)"), "0");
    // No change event: the input is left as it was before the choice.
    EXPECT_EQ(pageValue("String(window.changed)"), "0");
    EXPECT_TRUE(logger.contains("⚠️ Folder not handed to the page, as it is too large: " + folder.string()
        + " (at most 2 files and 512 MiB, 64 folders deep, per choice)"));
    std::filesystem::remove_all(folder.parent_path());
}

TEST_F(WebViewWidget, WebProcessEndingBeforeTheFirstPageLoadsItAgain)
{
    auto& web = makeView();
    const std::string url = slowServer.url("/slow");
    web.update({ url, std::nullopt, nullptr });
    // Waits until the slow server has the first request, so the process ends while the first page
    // is still loading.
    ASSERT_TRUE(uitest::iterateUntil([&] { return slowServer.requests("/slow") == 1; }));
    webkit_web_view_terminate_web_process(web.webKitWebView());
    // A second request shows the view loaded the URL again even though no load had ever finished.
    ASSERT_TRUE(uitest::iterateUntil([&] { return slowServer.requests("/slow") == 2; }));
    EXPECT_TRUE(logger.contains("⚠️ Web content process ended (terminated), reloading " + url));
}

} // namespace

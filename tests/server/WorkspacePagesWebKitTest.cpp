// The application's own pages in a real WebKitGTK view, served by the real server: the
// device page takes its record through loadDeviceData, closes through "closeManage" and
// shows the chosen file's name; the root page lists the registry's devices.

#include "app/server/LocalAPIServer.h"
#include "platform/runtime/GlibExecutor.h"
#include "platform/runtime/Task.h"
#include "server/HttpTestClient.h"
#include "support/Descriptors.h"
#include "support/FakeDiscovery.h"
#include "support/TestRuntime.h"
#include "support/WebKitTestSupport.h"

#include <boost/asio/thread_pool.hpp>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit/webkit.h>

#include "support/WebKitTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

using testsupport::iterateGlibUntil;

// Alias with a 15-second default, long enough for a page load; callers pass shorter bounds where
// an answer should come quickly, and use the result as success in their assertions.
bool iterateUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s)
{
    return iterateGlibUntil(done, timeout);
}

// Answers the page's file request with the one file at `path`.
gboolean answerFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer path)
{
    // The list of paths must end with nullptr; only the one file at `path` is offered.
    const char* files[] = { static_cast<const char*>(path), nullptr };
    webkit_file_chooser_request_select_files(request, files);
    // Returning TRUE marks the request as handled, so WebKit opens no chooser dialog of its own.
    return TRUE;
}

// Each test gets a real LocalAPIServer on a loopback port, a registry fed by fake browsers and a
// scripted prober, and a WebKit view in a presented window; signal handlers count finished loads
// and "closeManage" messages.
class WorkspacePagesInWebKit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The main executor is the GLib context, so server tasks and WebKit signals all run on the
        // loop that iterateUntil pumps; the two-thread pool takes the rest.
        platform::Executors executors { platform::GlibExecutor(context), pool.get_executor() };
        // Retry delays of 10 ms and 20 ms keep any retry the registry schedules well inside the
        // tests' waits.
        registry = discovery::MDNSServiceDiscovery::create({
            .executors = executors,
            .browserFactory = browsers.factory(),
            .proberFactory = [this] { return prober; },
            .logger = &log,
            .retryDelays
            = { discovery::MDNSServiceDiscovery::Seconds(0.01), discovery::MDNSServiceDiscovery::Seconds(0.02) },
        });
        app::LocalAPIServer::Dependencies d;
        d.executors = executors;
        d.mdnsDiscovery = registry;
        d.logger = &log;
        // The real assets folder, so the pages under test are the application's own.
        d.assetsFolder = app::defaultAssetsFolder();
        // The range { 0, 0 } fixes no port; the port actually bound is read from boundPort()
        // below.
        d.portRange = { 0, 0 };
        api = app::LocalAPIServer::create(d);
        // The completion handler sets startEnded, which TearDown waits for after stopping the
        // server.
        platform::spawnTask(executors.main, api->start(), [this](std::exception_ptr) { startEnded = true; });
        // Failing here ends SetUp with `http` still null, so TearDown skips the stop.
        ASSERT_TRUE(iterateUntil([&] { return api->server() && api->server()->boundPort() != 0; }, 5s));
        http = api->server();
        // load() appends each page path to this base.
        base = "http://127.0.0.1:" + std::to_string(http->boundPort());

        manager = webkit_user_content_manager_new();
        // The page's scripts post to this name; the null world name means the default script
        // world, where the page's own scripts run.
        webkit_user_content_manager_register_script_message_handler(manager, "closeManage", nullptr);
        g_signal_connect(manager, "script-message-received::closeManage",
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer self) {
                ++static_cast<WorkspacePagesInWebKit*>(self)->closeMessages;
            }),
            this);
        // An ephemeral session keeps no cookies, cache or storage on disk, so no test sees
        // another's state.
        session = webkit_network_session_new_ephemeral();
        // The network session and content manager are construct-time properties, hence
        // g_object_new instead of webkit_web_view_new.
        view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "user-content-manager", manager, nullptr));
        // Only WEBKIT_LOAD_FINISHED counts; load() compares this counter with its value from
        // before the request.
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_FINISHED)
                ++static_cast<WorkspacePagesInWebKit*>(self)->loadsFinished;
        }),
            this);
        // Presenting the window maps the view, so pages lay out and run as they would on screen.
        window = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 600);
        gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
        gtk_window_present(GTK_WINDOW(window));
    }

    void TearDown() override
    {
        // Destroying the window also releases the view it holds.
        if (window)
            gtk_window_destroy(GTK_WINDOW(window));
        g_clear_object(&session);
        g_clear_object(&manager);
        if (http) {
            // The stop runs as a task on the GLib context; the two waits below pump that loop so
            // it can finish.
            platform::spawnTask(platform::GlibExecutor(context), http->stop());
            iterateUntil([&] { return startEnded; }, 5s);
            // Until only these two owners remain, a server task may still hold the server, and
            // resetting the pointers would not be the last release.
            iterateUntil([&] { return http.use_count() == 2; }, 5s); // here and in `api`
        }
        api.reset();
        http.reset();
        registry.reset();
        // 50 ms of pumping with a never-true condition lets callbacks queued by the resets run
        // before the context closes.
        iterateUntil([] { return false; }, 50ms);
        context.close();
        // Joining after the close waits for the pool threads to finish their queued work.
        pool.join();
    }

    void load(const std::string& path)
    {
        // Snapshot of the counter, so a load that finished earlier is not taken as this one.
        int before = loadsFinished;
        webkit_web_view_load_uri(view, (base + path).c_str());
        // An ASSERT inside a helper returns only from load(), not from the calling test.
        ASSERT_TRUE(iterateUntil([&] { return loadsFinished > before; }));
    }

    // The script's value as text, or "error: ..." when it threw.
    std::string evaluate(const std::string& script) { return testsupport::evaluateScript(view, script); }

    platform::GlibContext context;
    boost::asio::thread_pool pool { 2 };
    testsupport::CapturingLogger log;
    testsupport::FakeBrowserFactory browsers;
    // The registry's proberFactory hands out this same instance every time.
    std::shared_ptr<testsupport::ScriptedProber> prober
        = std::make_shared<testsupport::ScriptedProber>(pool.get_executor());
    std::shared_ptr<discovery::MDNSServiceDiscovery> registry;
    std::shared_ptr<app::LocalAPIServer> api;
    // Shared with `api`; TearDown relies on exactly these two owners remaining.
    std::shared_ptr<platform::HttpServer> http;
    bool startEnded = false;
    std::string base;

    WebKitUserContentManager* manager = nullptr;
    WebKitNetworkSession* session = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    // Both counters are incremented by signal handlers running on the GLib loop.
    int loadsFinished = 0;
    int closeMessages = 0;
};

TEST_F(WorkspacePagesInWebKit, DevicePageShowsTheRecordClosesAndNamesTheChosenFile)
{
    // The id is URL-encoded ("%20" for the space); the title must show it decoded.
    load("/manage.html?id=Desk%20Amp._oca._tcp.local.");
    EXPECT_EQ(evaluate("document.getElementById('title').textContent"), "Desk Amp._oca._tcp.local.");
    // loadDeviceData must be a global function for the application's script to reach it.
    EXPECT_EQ(evaluate("typeof loadDeviceData"), "function");

    // Exactly the script the application runs after a load, with a record whose texts look
    // like markup: they must arrive as text.
    nlohmann::json record = {
        { "id", "manual:10.0.0.5:65000:tcp" },
        { "name", "<b>Rack</b> Amp" },
        { "isManual", true },
        { "manualHost", "10.0.0.5" },
        { "manualPort", 65000 },
        { "type", "_oca._tcp." },
        { "txtRecord", { { "model", "QYRA-8" }, { "note", "<img src=x onerror=alert(1)>" } } },
        { "discoveredAt", 1700000000.5 },
    };
    // The trailing 'ok' becomes the script's value only when the call did not throw; a throw
    // yields "error: ...".
    EXPECT_EQ(
        evaluate("if (typeof loadDeviceData === 'function') { loadDeviceData(" + record.dump() + "); } 'ok'"), "ok");
    EXPECT_EQ(evaluate("document.getElementById('name').textContent"), "<b>Rack</b> Amp");
    // Zero means neither the name nor the TXT note was parsed as markup.
    EXPECT_EQ(evaluate("document.querySelectorAll('b, img').length"), "0");
    EXPECT_EQ(evaluate("document.getElementById('source').textContent"), "Added by hand (10.0.0.5:65000)");
    // One row per TXT entry: "model" and "note".
    EXPECT_EQ(evaluate("document.getElementById('txt').rows.length"), "2");
    EXPECT_EQ(evaluate("document.getElementById('record').hidden"), "false");

    // A discovered device: null host and port, an empty TXT record.
    record["isManual"] = false;
    // Null host and port and an empty object take the page's path for a discovered device.
    record["manualHost"] = nullptr;
    record["manualPort"] = nullptr;
    record["txtRecord"] = nlohmann::json::object();
    // Its value is not checked; the lines below check the page.
    evaluate("loadDeviceData(" + record.dump() + ")");
    EXPECT_EQ(evaluate("document.getElementById('source').textContent"), "Found on the network");
    EXPECT_EQ(evaluate("document.getElementById('txt').textContent"), "No entries");

    evaluate("document.getElementById('close').click()");
    // The click posts the message asynchronously, so the count is polled while the loop runs.
    EXPECT_TRUE(iterateUntil([&] { return closeMessages == 1; }, 5s));

    // The file input: the chooser is answered with a file of ours; the page names it.
    auto file = std::filesystem::temp_directory_path() / "ostrilo-preset.json";
    std::ofstream(file) << "{}";
    // `file` lives until the end of the test, so the path passed as user data stays valid whenever
    // the handler runs.
    g_signal_connect(view, "run-file-chooser", G_CALLBACK(&answerFileChooser), const_cast<char*>(file.c_str()));
    evaluate("document.getElementById('file').click()");
    // The page's change handler runs later, after the chooser is answered, so the name is polled.
    EXPECT_TRUE(iterateUntil(
        [&] { return evaluate("document.getElementById('fileName').textContent") == "ostrilo-preset.json"; }, 5s));
    std::filesystem::remove(file);
}

// The web view's processes are started by this process at any moment: none of them may hold
// the server's listener or a connection it accepted, from this page's loads or from another
// client, not even a web process started again after those connections were open.
TEST_F(WorkspacePagesInWebKit, WebProcessesHoldNoneOfTheServersSockets)
{
    // Another client's connection, kept open while the web view starts its processes.
    boost::asio::io_context io;
    // Another client's connection through a plain Asio socket, kept open across both checks.
    boost::asio::ip::tcp::socket bystander(io);
    bystander.connect({ boost::asio::ip::make_address("127.0.0.1"), http->boundPort() });
    const std::string bytes
        = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http->boundPort()) + "\r\n\r\n";
    // A whole request, so the server has to accept the connection and answer it.
    boost::asio::write(bystander, boost::asio::buffer(bytes));
    // read_some blocks, so it runs on its own thread while this one pumps the GLib loop that
    // serves the request.
    auto answered = std::async(std::launch::async, [&] {
        char byte;
        return bystander.read_some(boost::asio::buffer(&byte, 1));
    });
    // Once a byte has arrived the server holds the accepted connection before any web process
    // exists.
    ASSERT_TRUE(iterateUntil([&] { return answered.wait_for(0s) == std::future_status::ready; }, 5s));

    // Gathers the inodes of this process's sockets whose local port is the server's: the listener
    // and each accepted connection, but not the bystander's own socket, whose local port is
    // another.
    const auto check = [&](const char* when) {
        std::set<ino_t> ours;
        for (const auto& socket : testsupport::ownSocketsOfPort(http->boundPort()))
            ours.insert(socket.inode);
        // At least 2: the listener and the bystander's accepted connection.
        EXPECT_GE(ours.size(), 2u) << when << ": the listener and the other client's connection at least";
        std::set<std::string> webKit;
        // Every descendant process is checked, not only WebKit's, and any of ours it holds fails
        // the test.
        for (const auto& [pid, program] : testsupport::descendantProcesses()) {
            // Names are gathered so the two checks below prove the web and network processes were
            // running when inspected.
            if (program.starts_with("WebKit"))
                webKit.insert(program);
            for (ino_t inode : testsupport::socketInodesOf(pid))
                EXPECT_FALSE(ours.contains(inode))
                    << when << ": " << program << " (" << pid << ") holds socket " << inode;
        }
        EXPECT_TRUE(webKit.contains("WebKitWebProcess")) << when;
        EXPECT_TRUE(webKit.contains("WebKitNetworkProcess")) << when;
    };
    // The first load starts WebKit's processes.
    load("/");
    check("first load");

    // A web process started again, while the network process holds connections of its own.
    const int before = loadsFinished;
    // The next load makes WebKit start a new web process while the network process and the server
    // already hold connections.
    webkit_web_view_terminate_web_process(view);
    // 200 ms of pumping lets the termination be handled before the next load.
    iterateUntil([] { return false; }, 200ms);
    load("/manage.html?id=x");
    // load()'s own ASSERT ends only load(), so the test checks again before going on.
    ASSERT_GT(loadsFinished, before);
    check("after the web process was started again");
}

TEST_F(WorkspacePagesInWebKit, RootPageListsTheRegistrysDevices)
{
    // One device per browser slot; the second name looks like markup and must show as text.
    for (auto [slot, name] : { std::pair { discovery::MDNSServiceDiscovery::BrowserSlot::tcp, "Desk Amp" },
             std::pair { discovery::MDNSServiceDiscovery::BrowserSlot::udp, "<i>Booth</i>" } }) {
        // The service type follows the slot, as a real browser for that slot would report.
        const std::string type
            = slot == discovery::MDNSServiceDiscovery::BrowserSlot::tcp ? "_oca._tcp." : "_oca._udp.";
        platform::BrowseResult result { platform::NetworkEndpoint::service(name, type, "local."),
            platform::TxtRecord { { "model", "QYRA-8" } } };
        // An "added" change fed straight into the registry as the slot's browser would report it.
        registry->handleBrowseResults({}, { { platform::BrowseChange::Kind::added, result, {} } }, type, slot);
    }
    load("/");
    // The page fetches the list after it loads, so the summary is polled.
    EXPECT_TRUE(
        iterateUntil([&] { return evaluate("document.getElementById('summary').textContent") == "2 devices"; }));
    EXPECT_EQ(evaluate("document.querySelector('#tcp .name').textContent"), "Desk Amp");
    EXPECT_EQ(evaluate("document.querySelector('#udp .name').textContent"), "<i>Booth</i>");
    // Zero confirms "<i>Booth</i>" was inserted as text.
    EXPECT_EQ(evaluate("document.querySelectorAll('i').length"), "0");
    EXPECT_EQ(evaluate("document.querySelector('#tcp .model').textContent"), "QYRA-8");
}

// The root page reads the list again every few seconds; cards whose device did not change
// stay the same elements, a changed device gets a new card, a lost one leaves.
TEST_F(WorkspacePagesInWebKit, RootPageKeepsTheCardsOfUnchangedDevices)
{
    // Feeds one change of the given kind for a TCP service named `name` with `model` in its TXT
    // record.
    const auto announce = [&](const char* name, const char* model, platform::BrowseChange::Kind kind) {
        platform::BrowseResult result { platform::NetworkEndpoint::service(name, "_oca._tcp.", "local."),
            platform::TxtRecord { { "model", model } } };
        registry->handleBrowseResults(
            {}, { { kind, result, {} } }, "_oca._tcp.", discovery::MDNSServiceDiscovery::BrowserSlot::tcp);
    };
    announce("Amp A", "QYRA-8", platform::BrowseChange::Kind::added);
    announce("Amp B", "QYRA-8", platform::BrowseChange::Kind::added);
    announce("Amp C", "QYRA-8", platform::BrowseChange::Kind::added);
    load("/");
    ASSERT_TRUE(
        iterateUntil([&] { return evaluate("document.getElementById('summary').textContent") == "3 devices"; }));
    // Builds a script expression for the list item whose name text equals `name`; the names used
    // contain no quote.
    const auto cardOf = [](const std::string& name) {
        return "[...document.querySelectorAll('#tcp li')].find(li => li.querySelector('.name').textContent === '" + name
            + "')";
    };
    // Stored on window so the references outlive this evaluate call and can be compared later.
    evaluate("window.cardA = " + cardOf("Amp A") + "; window.cardB = " + cardOf("Amp B") + "; 'ok'");

    // Amp B changes its model and Amp C is lost; Amp A is untouched.
    announce("Amp B", "QYRA-16", platform::BrowseChange::Kind::changed);
    announce("Amp C", "QYRA-8", platform::BrowseChange::Kind::removed);
    // Calling refresh() directly saves waiting for the page's periodic reread.
    evaluate("refresh(); 'ok'");
    ASSERT_TRUE(
        iterateUntil([&] { return evaluate("document.getElementById('summary').textContent") == "2 devices"; }));
    // Amp A's card is the very element kept earlier.
    EXPECT_EQ(evaluate("String(window.cardA === " + cardOf("Amp A") + ")"), "true");
    EXPECT_EQ(evaluate("String(window.cardA.isConnected)"), "true");
    // Amp B's old card was taken out of the document.
    EXPECT_EQ(evaluate("String(window.cardB.isConnected)"), "false");
    // A new card for Amp B carries the changed model.
    EXPECT_EQ(evaluate(cardOf("Amp B") + ".querySelector('.model').textContent"), "QYRA-16");
    EXPECT_EQ(evaluate("String(document.querySelectorAll('#tcp li').length)"), "2");

    // The last device gone: the list says so.
    announce("Amp A", "QYRA-8", platform::BrowseChange::Kind::removed);
    announce("Amp B", "QYRA-16", platform::BrowseChange::Kind::removed);
    evaluate("refresh(); 'ok'");
    ASSERT_TRUE(
        iterateUntil([&] { return evaluate("document.getElementById('summary').textContent") == "0 devices"; }));
    // With no devices the list holds a single "No devices" item.
    EXPECT_EQ(evaluate("document.querySelector('#tcp li').textContent"), "No devices");
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // After InitGoogleTest, so gtest's flags are read first, and before any test makes a window.
    gtk_init();
    return RUN_ALL_TESTS();
}

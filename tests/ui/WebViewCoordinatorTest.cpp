#include "app/ui/WebViewCoordinator.h"

#include "support/TestRuntime.h"

#include <gtest/gtest.h>

namespace {

using appui::ChosenFiles;
using appui::OpenPanelParameters;
using appui::WebViewCoordinator;
using appui::WebViewValue;

// Records what the bridge asked of the browser; the test plays the browser's events.
class RecordingHost final : public appui::WebViewHost {
public:
    void loadRequest(const std::string& url, std::chrono::milliseconds timeout) override
    {
        loads.push_back(url);
        lastTimeout = timeout;
    }
    void evaluateJavaScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override
    {
        scripts.push_back(script);
        if (done)
            done(scriptError);
    }
    void showOpenPanel(const OpenPanelParameters& parameters, appui::OpenPanelCompletion ended) override
    {
        panels.push_back({ parameters, std::move(ended) });
    }
    void reload() override { ++reloads; }

    struct Panel {
        OpenPanelParameters parameters;
        appui::OpenPanelCompletion ended;
    };
    std::vector<std::string> loads;
    std::vector<std::string> scripts;
    std::vector<Panel> panels;
    std::optional<std::string> scriptError;
    std::chrono::milliseconds lastTimeout { 0 };
    int reloads = 0;
};

// A page of the server whose URLs the tests load.
const std::string ownPage = "http://127.0.0.1:8080/manage.html?id=a";

nlohmann::json record(const std::string& id)
{
    return { { "id", id }, { "isManual", false }, { "manualHost", nullptr } };
}

std::string scriptFor(const nlohmann::json& data)
{
    return "if (typeof loadDeviceData === 'function') { loadDeviceData(JSON.parse("
        + nlohmann::json(data.dump()).dump(-1, ' ', true) + ")); }";
}

// Every answer the web view's completions received, in order.
struct Answers {
    std::vector<std::pair<int, ChosenFiles>> list;
    appui::OpenPanelCompletion completion(int request)
    {
        return [this, request](ChosenFiles files) { list.emplace_back(request, std::move(files)); };
    }
};

class WebViewCoordinatorTest : public ::testing::Test {
protected:
    testsupport::CapturingLogger logger;
    Answers answers; // outlives the coordinator, which answers a pending request at release
    std::shared_ptr<WebViewCoordinator> coordinator = WebViewCoordinator::create(&logger);
    RecordingHost host;
};

TEST_F(WebViewCoordinatorTest, FirstUpdateLoadsWithTheSixtySecondLimit)
{
    coordinator->update(host, { "http://127.0.0.1:8080", std::nullopt, nullptr });
    EXPECT_EQ(host.loads, std::vector<std::string> { "http://127.0.0.1:8080" });
    EXPECT_EQ(host.lastTimeout, std::chrono::seconds(60));
    EXPECT_EQ(coordinator->lastLoadedURL(), "http://127.0.0.1:8080");
}

TEST_F(WebViewCoordinatorTest, SameURLTwiceLoadsOnceAndKeepsTheFirstRecord)
{
    const std::string url = "http://127.0.0.1:8080/manage.html?id=a";
    coordinator->update(host, { url, record("first"), nullptr });
    coordinator->update(host, { url, record("second"), nullptr });
    EXPECT_EQ(host.loads.size(), 1u);
    EXPECT_EQ(coordinator->deviceData(), record("first"));

    // A reload of the page (a finished navigation) injects the first record again.
    coordinator->didFinishNavigation(host, ownPage);
    coordinator->didFinishNavigation(host, ownPage);
    EXPECT_EQ(host.scripts, (std::vector<std::string> { scriptFor(record("first")), scriptFor(record("first")) }));
}

TEST_F(WebViewCoordinatorTest, ChangingToTheRootDropsTheRecord)
{
    coordinator->update(host, { "http://127.0.0.1:8080/manage.html?id=a", record("a"), nullptr });
    coordinator->update(host, { "http://127.0.0.1:8080", std::nullopt, nullptr });
    coordinator->didFinishNavigation(host, ownPage);
    EXPECT_EQ(host.loads.size(), 2u);
    EXPECT_TRUE(host.scripts.empty());
    EXPECT_FALSE(coordinator->deviceData());
}

TEST_F(WebViewCoordinatorTest, ChangingToAnotherDeviceInjectsTheNewRecord)
{
    coordinator->update(host, { "http://127.0.0.1:8080/manage.html?id=a", record("a"), nullptr });
    coordinator->update(host, { "http://127.0.0.1:8080/manage.html?id=b", record("b"), nullptr });
    coordinator->didFinishNavigation(host, ownPage);
    EXPECT_EQ(host.scripts, std::vector<std::string> { scriptFor(record("b")) });
}

TEST_F(WebViewCoordinatorTest, UnparsableURLIsReportedOnceAndNeverLoaded)
{
    for (const std::string bad : { "not a url", "", "http://exa mple/" }) {
        auto fresh = WebViewCoordinator::create(&logger);
        fresh->update(host, { bad, record("x"), nullptr });
        fresh->update(host, { bad, record("x"), nullptr });
        EXPECT_EQ(logger.count("Invalid server URL: " + bad), 1u) << bad;
        // Recorded before parsing: the record stays with the text.
        EXPECT_EQ(fresh->lastLoadedURL(), bad);
        EXPECT_EQ(fresh->deviceData(), record("x"));
    }
    EXPECT_TRUE(host.loads.empty());
}

TEST_F(WebViewCoordinatorTest, InjectionScriptHandsOverCompactJSONText)
{
    nlohmann::json data = { { "id", "Desk Amp._oca._tcp.local." }, { "txtRecord", { { "model", "QYRA" } } } };
    EXPECT_EQ(WebViewCoordinator::injectionScript(data),
        "if (typeof loadDeviceData === 'function') { loadDeviceData(JSON.parse("
        "\"{\\\"id\\\":\\\"Desk Amp._oca._tcp.local.\\\",\\\"txtRecord\\\":{\\\"model\\\":\\\"QYRA\\\"}}\")); }");
}

TEST_F(WebViewCoordinatorTest, RecordThatIsNotUTF8IsInjectedWithReplacementCharacters)
{
    coordinator->update(
        host, { "http://127.0.0.1:8080/x", nlohmann::json { { "name", std::string("Amp \xff\xfe") } }, nullptr });
    coordinator->didFinishNavigation(host, ownPage);
    ASSERT_EQ(host.scripts.size(), 1u);
    // The string literal is ASCII; what it holds is the record with U+FFFD for each bad byte.
    const std::string& script = host.scripts[0];
    for (char ch : script)
        EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
    auto open = script.find("JSON.parse(") + 11, close = script.rfind("));");
    auto text = nlohmann::json::parse(script.substr(open, close - open)).get<std::string>();
    EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json { { "name", "Amp \uFFFD\uFFFD" } }));
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(WebViewCoordinatorTest, ScriptErrorIsPrintedOncePerNavigation)
{
    host.scriptError = "TypeError: boom";
    coordinator->update(host, { "http://127.0.0.1:8080/x", record("a"), nullptr });
    coordinator->didFinishNavigation(host, ownPage);
    coordinator->didFinishNavigation(host, ownPage);
    EXPECT_EQ(logger.count("❌ JS injection error: TypeError: boom"), 2u);
}

TEST_F(WebViewCoordinatorTest, CloseManageCallsTheNewestCallbackOnly)
{
    int first = 0, second = 0;
    coordinator->update(host, { "http://127.0.0.1:8080", std::nullopt, [&] { ++first; } });
    coordinator->update(host, { "http://127.0.0.1:8080", std::nullopt, [&] { ++second; } });
    coordinator->didReceiveScriptMessage("closeManage", ownPage);
    coordinator->didReceiveScriptMessage("closeManage", ownPage);
    coordinator->didReceiveScriptMessage("somethingElse", ownPage);
    coordinator->didReceiveScriptMessage("closemanage", ownPage);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2);
}

// A value without a close action drops the one before it: the message then reaches nothing,
// and the view is asked for nothing more.
TEST_F(WebViewCoordinatorTest, CloseManageWithoutCallbackCallsNoEarlierOne)
{
    int earlier = 0;
    coordinator->update(host, { "http://127.0.0.1:8080", std::nullopt, [&] { ++earlier; } });
    coordinator->update(host, { "http://127.0.0.1:8080", std::nullopt, nullptr });
    coordinator->didReceiveScriptMessage("closeManage", ownPage);
    EXPECT_EQ(earlier, 0);
    EXPECT_EQ(host.loads, std::vector<std::string> { "http://127.0.0.1:8080" });
    EXPECT_TRUE(host.scripts.empty());
    EXPECT_EQ(host.reloads, 0);
    EXPECT_TRUE(logger.lines().empty());
}

TEST_F(WebViewCoordinatorTest, PanelParametersArePassedOn)
{
    for (auto parameters : { OpenPanelParameters { true, true }, OpenPanelParameters { false, false } }) {
        coordinator->runOpenPanel(host, parameters, answers.completion(1));
        EXPECT_EQ(host.panels.back().parameters, parameters);
    }
}

TEST_F(WebViewCoordinatorTest, PanelAnswersWithChosenFilesOrNothing)
{
    coordinator->runOpenPanel(host, {}, answers.completion(1));
    host.panels[0].ended(std::vector<std::string> { "/tmp/a" });
    coordinator->runOpenPanel(host, {}, answers.completion(2));
    host.panels[1].ended(std::nullopt); // cancelled
    ASSERT_EQ(answers.list.size(), 2u);
    EXPECT_EQ(answers.list[0], (std::pair<int, ChosenFiles> { 1, std::vector<std::string> { "/tmp/a" } }));
    EXPECT_EQ(answers.list[1], (std::pair<int, ChosenFiles> { 2, std::nullopt }));
    EXPECT_FALSE(coordinator->hasPendingOpenPanelCompletion());
}

TEST_F(WebViewCoordinatorTest, SecondRequestAnswersTheFirstWithNothing)
{
    coordinator->runOpenPanel(host, {}, answers.completion(1));
    coordinator->runOpenPanel(host, {}, answers.completion(2));
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0], (std::pair<int, ChosenFiles> { 1, std::nullopt }));

    // The panel ending first answers the request pending then (the second); the other
    // panel's end then finds nothing pending.
    host.panels[0].ended(std::vector<std::string> { "/tmp/first-panel" });
    host.panels[1].ended(std::vector<std::string> { "/tmp/second-panel" });
    ASSERT_EQ(answers.list.size(), 2u);
    EXPECT_EQ(answers.list[1], (std::pair<int, ChosenFiles> { 2, std::vector<std::string> { "/tmp/first-panel" } }));
}

TEST_F(WebViewCoordinatorTest, DismantleAndReleaseAnswerWithNothingOnce)
{
    coordinator->runOpenPanel(host, {}, answers.completion(1));
    coordinator->dismantle();
    coordinator->dismantle();
    EXPECT_EQ(answers.list.size(), 1u);

    coordinator->runOpenPanel(host, {}, answers.completion(2));
    auto ended = host.panels.back().ended;
    coordinator.reset();
    ASSERT_EQ(answers.list.size(), 2u);
    EXPECT_EQ(answers.list[1], (std::pair<int, ChosenFiles> { 2, std::nullopt }));
    ended(std::vector<std::string> { "/tmp/late" }); // the panel closing later does nothing
    EXPECT_EQ(answers.list.size(), 2u);
}

TEST_F(WebViewCoordinatorTest, OnlyPagesOfTheLoadedOriginGetTheRecordAndMayClose)
{
    struct Case {
        std::string pageURL;
        bool own;
    };
    const Case cases[] = {
        { "http://127.0.0.1:8080/", true },
        { "http://127.0.0.1:8080/manage.html?id=b#top", true },
        { "HTTP://127.0.0.1:8080/static/app.html", true },
        { "http://127.0.0.1:8081/manage.html?id=a", false }, // another local server
        { "http://localhost:8080/", false },
        { "https://127.0.0.1:8080/", false },
        { "http://127.0.0.1/", false },
        { "http://127.0.0.1:8080@evil.example/", false }, // user info, not the host
        { "http://evil.example/?http://127.0.0.1:8080/", false },
        { "about:blank", false },
        { "data:text/html,<script>1</script>", false },
        { "file:///root/page.html", false },
        { "blob:http://127.0.0.1:8080/0c2a", false },
        { "", false },
    };
    int closes = 0;
    coordinator->update(host, { ownPage, record("a"), [&] { ++closes; } });
    for (const auto& c : cases) {
        host.scripts.clear();
        int closesBefore = closes;
        coordinator->didFinishNavigation(host, c.pageURL);
        coordinator->didReceiveScriptMessage("closeManage", c.pageURL);
        EXPECT_EQ(coordinator->isOwnPage(c.pageURL), c.own) << c.pageURL;
        EXPECT_EQ(host.scripts.size(), c.own ? 1u : 0u) << c.pageURL;
        EXPECT_EQ(closes - closesBefore, c.own ? 1 : 0) << c.pageURL;
    }
}

TEST_F(WebViewCoordinatorTest, OriginsFillInTheDefaultPortAndRefuseOpaqueURLs)
{
    struct Case {
        std::string url;
        std::optional<std::string> origin;
    };
    const Case cases[] = {
        { "http://127.0.0.1:8080/x?y", "http://127.0.0.1:8080" },
        { "http://Device.Local/", "http://device.local:80" },
        { "http://device.local:80/a", "http://device.local:80" },
        { "https://[::1]/", "https://[::1]:443" },
        { "ftp://127.0.0.1/", std::nullopt },
        { "about:blank", std::nullopt },
        { "not a url", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(appui::webOrigin(c.url), c.origin) << c.url;

    // Nothing loaded yet, or a text that is no URL: no page is the bridge's own.
    EXPECT_FALSE(coordinator->isOwnPage("http://127.0.0.1:8080/"));
    coordinator->update(host, { "not a url", record("a"), nullptr });
    EXPECT_FALSE(coordinator->isOwnPage("http://127.0.0.1:8080/"));
}

TEST_F(WebViewCoordinatorTest, EndedWebProcessReloadsOncePerLoad)
{
    coordinator->update(host, { ownPage, record("a"), nullptr });
    coordinator->webProcessDidTerminate(host, "crashed", ownPage);
    EXPECT_EQ(host.reloads, 1);
    EXPECT_TRUE(logger.contains("⚠️ Web content process ended (crashed), reloading " + ownPage));

    // Ending again before the application loads anything else: no reload loop.
    coordinator->webProcessDidTerminate(host, "exceeded its memory limit", ownPage);
    coordinator->webProcessDidTerminate(host, "crashed", ownPage);
    EXPECT_EQ(host.reloads, 1);
    EXPECT_EQ(logger.count("❌ Web content process ended again (crashed), not reloading " + ownPage), 1u);

    // The same URL again is no new load; another URL is.
    coordinator->update(host, { ownPage, record("a"), nullptr });
    coordinator->webProcessDidTerminate(host, "crashed", ownPage);
    EXPECT_EQ(host.reloads, 1);
    coordinator->update(host, { "http://127.0.0.1:8080/", std::nullopt, nullptr });
    // Ending before the new page committed: the line names the page being loaded.
    coordinator->webProcessDidTerminate(host, "terminated", "");
    EXPECT_EQ(host.reloads, 2);
    EXPECT_TRUE(logger.contains("⚠️ Web content process ended (terminated), reloading http://127.0.0.1:8080/"));
}

} // namespace

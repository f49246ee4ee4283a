#pragma once

#include "platform/runtime/Logger.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appui {

// The record the page receives through loadDeviceData: a JSON object, or none when no
// device page is shown.
using DeviceData = std::optional<nlohmann::json>;

// Local paths chosen for a file input, or none when the request is answered without files.
using ChosenFiles = std::optional<std::vector<std::string>>;
using OpenPanelCompletion = std::function<void(ChosenFiles)>;

struct OpenPanelParameters {
    bool allowsMultipleSelection = false;
    bool allowsDirectories = false;
    bool operator==(const OpenPanelParameters&) const = default;
};

// What the bridge needs of the embedded browser. WebView implements it on WebKitGTK; the
// coordinator's logic sees only this, so it runs without a display.
class WebViewHost {
public:
    virtual ~WebViewHost() = default;
    virtual void loadRequest(const std::string& url, std::chrono::milliseconds timeout) = 0;
    // `done` gets the error's description when the evaluation failed, nothing otherwise.
    virtual void evaluateJavaScript(
        const std::string& script, std::function<void(std::optional<std::string> error)> done)
        = 0;
    // Shows a file open panel; `ended` is called once with the chosen files or nothing.
    virtual void showOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion ended) = 0;
    // Loads the page shown last again, in a new web content process if the old one ended.
    virtual void reload() = 0;
};

// The values the window hands the web view at every rendering.
struct WebViewValue {
    std::string serverURL;
    DeviceData deviceData;
    std::function<void()> onClose;
};

// The long-lived side of the page bridge: remembers what was loaded so re-renderings with
// the same URL do not reload, hands the page its record after every finished navigation,
// turns "closeManage" into the close callback, and keeps the one pending file request.
class WebViewCoordinator : public std::enable_shared_from_this<WebViewCoordinator> {
public:
    static constexpr std::chrono::milliseconds defaultLoadTimeout = std::chrono::seconds(60);

    static std::shared_ptr<WebViewCoordinator> create(platform::Logger* logger = &platform::standardLogger(),
        std::chrono::milliseconds loadTimeout = defaultLoadTimeout);
    // A request still pending is answered with nothing.
    ~WebViewCoordinator();
    WebViewCoordinator(const WebViewCoordinator&) = delete;
    WebViewCoordinator& operator=(const WebViewCoordinator&) = delete;

    const DeviceData& deviceData() const noexcept { return deviceData_; }
    const std::optional<std::string>& lastLoadedURL() const noexcept { return lastLoadedURL_; }
    const std::function<void()>& onClose() const noexcept { return onClose_; }
    bool hasPendingOpenPanelCompletion() const noexcept { return static_cast<bool>(pendingOpenPanelCompletion_); }

    // A re-rendering of the window: loads only when the URL text differs from the last one.
    void update(WebViewHost& view, const WebViewValue& value);
    // The web view left the window: a pending file request is answered with nothing.
    void dismantle();

    // `pageURL` is the URL of the document the view shows (the last committed one): only a
    // page from the origin of the URL the bridge loaded is given the record or may close.
    void didFinishNavigation(WebViewHost& view, std::string_view pageURL);
    void didReceiveScriptMessage(std::string_view handlerName, std::string_view pageURL);
    // The page's web content process ended (`reason` as printed): the page is reloaded once
    // per load the bridge started, so a page that keeps ending its process is not reloaded
    // in a loop.
    void webProcessDidTerminate(WebViewHost& view, std::string_view reason, std::string_view pageURL);
    bool isOwnPage(std::string_view pageURL) const;
    void runOpenPanel(WebViewHost& view, const OpenPanelParameters& parameters, OpenPanelCompletion completion);
    void presentOpenPanel(WebViewHost& view, const OpenPanelParameters& parameters);

    // "if (typeof loadDeviceData === 'function') { loadDeviceData(JSON.parse(<json text as a
    // string literal>)); }"; text that is not UTF-8 is written with replacement characters.
    static std::optional<std::string> injectionScript(const nlohmann::json& record);

private:
    WebViewCoordinator(platform::Logger* logger, std::chrono::milliseconds loadTimeout);
    void injectDeviceData(WebViewHost& view);
    void answerPending(ChosenFiles files);

    DeviceData deviceData_;
    std::optional<std::string> lastLoadedURL_;
    std::function<void()> onClose_;
    OpenPanelCompletion pendingOpenPanelCompletion_;
    bool reloadedAfterTermination_ = false;

    platform::Logger* logger_;
    std::chrono::milliseconds loadTimeout_;
};

// Whether the text is an absolute URL the web view can be asked to load.
bool isLoadableURL(std::string_view text);

// "scheme://host:port" of an http or https URL (scheme and host in lower case, the
// scheme's default port filled in), or nothing for any other URL: those origins are opaque.
std::optional<std::string> webOrigin(std::string_view url);

} // namespace appui

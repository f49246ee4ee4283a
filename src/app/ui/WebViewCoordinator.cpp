#include "app/ui/WebViewCoordinator.h"

#include <glib.h>

namespace appui {

std::shared_ptr<WebViewCoordinator> WebViewCoordinator::create(
    platform::Logger* logger, std::chrono::milliseconds loadTimeout)
{
    return std::shared_ptr<WebViewCoordinator>(new WebViewCoordinator(logger, loadTimeout));
}

WebViewCoordinator::WebViewCoordinator(platform::Logger* logger, std::chrono::milliseconds loadTimeout)
    : logger_(logger)
    , loadTimeout_(loadTimeout)
{
}

WebViewCoordinator::~WebViewCoordinator()
{
    answerPending(std::nullopt);
}

void WebViewCoordinator::update(WebViewHost& view, const WebViewValue& value)
{
    onClose_ = value.onClose;
    if (lastLoadedURL_ && *lastLoadedURL_ == value.serverURL)
        return;
    // Recorded before parsing, so a text that does not parse is not tried again either.
    lastLoadedURL_ = value.serverURL;
    deviceData_ = value.deviceData;
    if (!isLoadableURL(value.serverURL)) {
        logger_->line("Invalid server URL: " + value.serverURL);
        return;
    }
    view.loadRequest(value.serverURL, loadTimeout_);
}

void WebViewCoordinator::dismantle()
{
    answerPending(std::nullopt);
}

void WebViewCoordinator::didFinishNavigation(WebViewHost& view)
{
    injectDeviceData(view);
}

void WebViewCoordinator::didReceiveScriptMessage(std::string_view handlerName)
{
    if (handlerName != "closeManage")
        return;
    // Copied first: the callback may re-render the window, which replaces onClose_.
    if (auto onClose = onClose_)
        onClose();
}

void WebViewCoordinator::runOpenPanel(
    WebViewHost& view, const OpenPanelParameters& parameters, OpenPanelCompletion completion)
{
    answerPending(std::nullopt);
    pendingOpenPanelCompletion_ = std::move(completion);
    presentOpenPanel(view, parameters);
}

void WebViewCoordinator::presentOpenPanel(WebViewHost& view, const OpenPanelParameters& parameters)
{
    // The panel holds the coordinator weakly: a panel that ends after the coordinator is gone
    // answers nothing, since the request was answered at release.
    std::weak_ptr<WebViewCoordinator> weakSelf = weak_from_this();
    view.showOpenPanel(parameters, [weakSelf](ChosenFiles files) {
        if (auto self = weakSelf.lock())
            self->answerPending(std::move(files));
    });
}

void WebViewCoordinator::answerPending(ChosenFiles files)
{
    if (!pendingOpenPanelCompletion_)
        return;
    // Cleared before the call, so the request is answered exactly once even if the answer
    // leads to a new request.
    auto completion = std::move(pendingOpenPanelCompletion_);
    pendingOpenPanelCompletion_ = nullptr;
    completion(std::move(files));
}

void WebViewCoordinator::injectDeviceData(WebViewHost& view)
{
    if (!deviceData_)
        return;
    auto script = injectionScript(*deviceData_);
    if (!script)
        return;
    view.evaluateJavaScript(*script, [logger = logger_](std::optional<std::string> error) {
        if (error)
            logger->line("❌ JS injection error: " + *error);
    });
}

std::optional<std::string> WebViewCoordinator::injectionScript(const nlohmann::json& record)
{
    std::string json;
    try {
        // Strict: text that is not valid UTF-8 is refused rather than passed to the page.
        json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return "if (typeof loadDeviceData === 'function') { loadDeviceData(" + json + "); }";
}

bool isLoadableURL(std::string_view text)
{
    // GLib lets a space through in the host; a URL with blanks or control characters is
    // not one the page could have been served from.
    for (char ch : text)
        if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F)
            return false;
    std::string copy(text);
    return g_uri_is_valid(copy.c_str(), G_URI_FLAGS_NONE, nullptr);
}

} // namespace appui

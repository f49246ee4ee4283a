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
    reloadedAfterTermination_ = false;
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

void WebViewCoordinator::didFinishNavigation(WebViewHost& view, std::string_view pageURL)
{
    // A link or a redirect can take the view to another site: the record is for our own
    // pages only.
    if (!isOwnPage(pageURL))
        return;
    injectDeviceData(view);
}

void WebViewCoordinator::didReceiveScriptMessage(std::string_view handlerName, std::string_view pageURL)
{
    if (handlerName != "closeManage" || !isOwnPage(pageURL))
        return;
    // Copied first: the callback may re-render the window, which replaces onClose_.
    if (auto onClose = onClose_)
        onClose();
}

void WebViewCoordinator::webProcessDidTerminate(WebViewHost& view, std::string_view reason, std::string_view pageURL)
{
    // Before the first commit there is no page yet: name the one being loaded.
    std::string page(pageURL.empty() && lastLoadedURL_ ? std::string_view(*lastLoadedURL_) : pageURL);
    if (reloadedAfterTermination_) {
        logger_->line("❌ Web content process ended again (" + std::string(reason) + "), not reloading " + page);
        return;
    }
    reloadedAfterTermination_ = true;
    logger_->line("⚠️ Web content process ended (" + std::string(reason) + "), reloading " + page);
    view.reload();
}

bool WebViewCoordinator::isOwnPage(std::string_view pageURL) const
{
    if (!lastLoadedURL_)
        return false;
    auto own = webOrigin(*lastLoadedURL_);
    return own && webOrigin(pageURL) == own;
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
    std::string json, literal;
    try {
        // Bytes that are not UTF-8 (a device's TXT value) become U+FFFD, as in /api/devices:
        // one bad value must not cost the page its whole record.
        json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Handed over as JSON text and parsed by the page: as an object literal, a key such
        // as "__proto__" would set the object's prototype instead of becoming a key. Written
        // as an ASCII string literal, so no character of the text can end it early.
        literal = nlohmann::json(json).dump(-1, ' ', true);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return "if (typeof loadDeviceData === 'function') { loadDeviceData(JSON.parse(" + literal + ")); }";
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

std::optional<std::string> webOrigin(std::string_view url)
{
    if (!isLoadableURL(url))
        return std::nullopt;
    std::string copy(url);
    GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return std::nullopt;
    std::optional<std::string> origin;
    char* lowerScheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    std::string scheme = lowerScheme;
    g_free(lowerScheme);
    const char* host = g_uri_get_host(uri);
    int defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
    if (defaultPort > 0 && host && *host) {
        int port = g_uri_get_port(uri);
        char* lowerHost = g_ascii_strdown(host, -1);
        std::string hostText = lowerHost;
        if (hostText.find(':') != std::string::npos)
            hostText = "[" + hostText + "]"; // an IPv6 address, written as in the URL
        origin = scheme + "://" + hostText + ":" + std::to_string(port > 0 ? port : defaultPort);
        g_free(lowerHost);
    }
    g_uri_unref(uri);
    return origin;
}

} // namespace appui

/*
 * Lays out a window's content: the device panel in a fixed-width column beside a workspace. The
 * workspace shows either a loading placeholder or a web view, over a gradient stylesheet. Registry
 * announcements, server URL changes, device selections and the web view's close all go through
 * scheduleRender, which queues a single idle callback, so a burst of changes renders once. render
 * pushes the selection into the panel, then swaps the workspace between placeholder and web view
 * by whether a server URL is known.
 */
#include "app/ui/ContentView.h"

#include "app/ui/WidgetStyle.h"
#include "discovery/MDNSServiceDiscovery.h"

#include <glibmm/main.h>

namespace appui {

namespace {

// Every rule is scoped under .content-view, the class the constructor adds, so the sheet does not
// style other windows' widgets.
constexpr const char* contentStyle = R"CSS(
.content-view {
  background-image: linear-gradient(to bottom right, rgb(0, 0, 0), rgb(23, 31, 61));
}
.content-view .server-placeholder {
  padding: 20px;
  border-radius: 20px;
  background-color: rgba(255, 255, 255, 0.10);
  color: white;
}
.content-view .server-placeholder .placeholder-title { font-weight: bold; }
.content-view .server-placeholder .placeholder-detail { font-size: 0.9em; opacity: 0.6; }
.content-view .web-frame {
  border-radius: 20px;
  box-shadow: 0 12px 20px rgba(0, 0, 0, 0.35);
  background-color: white;
}
)CSS";

// Used as a width request; because the panel does not expand, it is also the panel's actual width.
constexpr int panelWidth = 288;

} // namespace

ContentView::Placeholder::Placeholder()
{
    add_css_class("server-placeholder");
    set_hexpand(true);
    set_vexpand(true);
    spinner.set_size_request(32, 32);
    spinner.start();
    title.set_text(localized("Starting server..."));
    title.add_css_class("placeholder-title");
    detail.set_text(localized("The workspace will appear once the local server is ready."));
    detail.add_css_class("placeholder-detail");
    detail.set_wrap(true);
    stack.set_halign(Gtk::Align::CENTER);
    stack.set_valign(Gtk::Align::CENTER);
    stack.set_hexpand(true);
    stack.append(spinner);
    stack.append(title);
    stack.append(detail);
    append(stack);
}

ContentView::ContentView(std::shared_ptr<discovery::MDNSServiceDiscovery> registry,
    std::optional<std::string> serverURL, WebView::Options webViewOptions)
    : registry_(std::move(registry))
    , serverURL_(std::move(serverURL))
    , webViewOptions_(std::move(webViewOptions))
    , panel_(registry_)
{
    ensureStyleSheet("content-view", contentStyle);
    add_css_class("content-view");
    set_hexpand(true);
    set_vexpand(true);

    columns_.set_margin(20);
    columns_.set_hexpand(true);
    columns_.set_vexpand(true);
    // GTK has no maximum width: the panel takes its full width and no more.
    panel_.set_size_request(panelWidth, -1);
    panel_.set_hexpand(false);
    panel_.set_valign(Gtk::Align::FILL);
    workspace_.set_hexpand(true);
    workspace_.set_vexpand(true);
    webFrame_.add_css_class("web-frame");
    // Clipping keeps the web view inside the frame's 20px rounded corners.
    webFrame_.set_overflow(Gtk::Overflow::HIDDEN);
    webFrame_.set_hexpand(true);
    webFrame_.set_vexpand(true);
    columns_.append(panel_);
    columns_.append(workspace_);
    append(columns_);

    // The lambda captures this, so the connection is kept for the destructor to cut; the shared
    // registry can outlive the view.
    if (registry_)
        registryChanges_ = registry_->objectWillChange.connect([this] { scheduleRender(); });
    // The first render runs at once, so the window has its panel and workspace before any idle
    // pass.
    render();
}

ContentView::~ContentView()
{
    // Without these disconnects, a registry announcement or a pending idle callback could call
    // render on a destroyed view.
    registryChanges_.disconnect();
    renderScheduled_.disconnect();
}

void ContentView::setServerURL(std::optional<std::string> serverURL)
{
    serverURL_ = std::move(serverURL);
    scheduleRender();
}

void ContentView::scheduleRender()
{
    // A connected idle source means a render is already queued; one render covers every change
    // made before it runs.
    if (renderScheduled_.connected())
        return;
    renderScheduled_ = Glib::signal_idle().connect([this] {
        render();
        // Returning false removes the idle source after this single run.
        return false;
    });
}

std::string ContentView::workspaceURL() const
{
    // A function-local static is used because the reference must stay valid after this call when
    // there is no registry.
    static const discovery::MDNSServiceDiscovery::StatusTable none;
    const auto& statuses = registry_ ? registry_->deviceProbeStatuses() : none;
    // With no server URL the base is empty, so the result is "" or "/manage.html?id=…".
    return selection_.workspaceURL(serverURL_.value_or(""), statuses);
}

void ContentView::render()
{
    // Cleared first, so that a scheduleRender made while this render runs queues a new pass
    // instead of being absorbed by the pass now running.
    renderScheduled_.disconnect();
    // A selection only schedules a render, so the panel is not rebuilt from inside its own
    // callback.
    panel_.setSelection(selection_.selectedDeviceID(), [this](const discovery::DiscoveredService& service) {
        selection_.select(service);
        scheduleRender();
    });
    if (serverURL_)
        showWebView(*serverURL_);
    else
        showPlaceholder();
}

void ContentView::showPlaceholder()
{
    if (webView_) {
        // Dismantled with the placeholder's return; a later address gets a fresh web view.
        webFrame_.remove(*webView_);
        workspace_.remove(webFrame_);
        webView_.reset();
    }
    // Built once and kept until a web view replaces it; repeated renders without a URL change
    // nothing.
    if (!placeholder_) {
        placeholder_.emplace();
        workspace_.append(*placeholder_);
    }
}

void ContentView::showWebView(const std::string& baseURL)
{
    if (placeholder_) {
        workspace_.remove(*placeholder_);
        placeholder_.reset();
    }
    // The web view is created once per stretch with a server URL; later renders only update it.
    if (!webView_) {
        webView_ = std::make_unique<WebView>(webViewOptions_);
        webFrame_.append(*webView_);
        workspace_.append(webFrame_);
    }
    const auto& statuses = registry_->deviceProbeStatuses();
    // The update carries the page address, the device record, and an onClose that clears the
    // selection and schedules a render. The record is none when nothing is selected or the probe
    // failed.
    webView_->update({
        selection_.workspaceURL(baseURL, statuses),
        selection_.selectedDeviceData(statuses),
        [this] {
            selection_.close();
            scheduleRender();
        },
    });
}

} // namespace appui

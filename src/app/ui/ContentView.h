#pragma once

#include "app/ui/ContentViewLogic.h"
#include "app/ui/DiscoveryPanelView.h"
#include "app/ui/WebView.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/spinner.h>
#include <sigc++/connection.h>

#include <memory>
#include <optional>
#include <string>

namespace appui {

// The content of every window: the device panel beside the workspace, over a dark
// gradient. Owns the window's selection and turns it into the workspace page and the
// record the page receives. Re-renders once per burst of registry announcements.
class ContentView final : public Gtk::Box {
public:
    ContentView(std::shared_ptr<discovery::MDNSServiceDiscovery> registry, std::optional<std::string> serverURL,
        WebView::Options webViewOptions = {});
    ~ContentView() override;

    // The server manager's current address, handed over whenever it announces a change.
    void setServerURL(std::optional<std::string> serverURL);

    void render();
    bool isRenderScheduled() const noexcept { return renderScheduled_.connected(); }

    const ContentViewSelection& selection() const noexcept { return selection_; }
    std::string workspaceURL() const;
    DiscoveryPanelView& panel() noexcept { return panel_; }
    WebView* webView() const noexcept { return webView_.get(); }
    Gtk::Widget* placeholder() noexcept { return placeholder_ ? &*placeholder_ : nullptr; }

private:
    struct Placeholder : Gtk::Box {
        Placeholder();
        Gtk::Box stack { Gtk::Orientation::VERTICAL, 12 };
        Gtk::Spinner spinner;
        Gtk::Label title, detail;
    };

    void scheduleRender();
    void showPlaceholder();
    void showWebView(const std::string& baseURL);

    std::shared_ptr<discovery::MDNSServiceDiscovery> registry_;
    std::optional<std::string> serverURL_;
    WebView::Options webViewOptions_;
    ContentViewSelection selection_;

    Gtk::Box columns_ { Gtk::Orientation::HORIZONTAL, 16 };
    DiscoveryPanelView panel_;
    Gtk::Box workspace_;
    std::optional<Placeholder> placeholder_;
    Gtk::Box webFrame_;
    std::unique_ptr<WebView> webView_;

    sigc::connection registryChanges_;
    sigc::connection renderScheduled_;
};

} // namespace appui

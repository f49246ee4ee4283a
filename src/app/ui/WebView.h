#pragma once

#include "app/ui/WebViewCoordinator.h"
#include "app/ui/WebViewUploadStaging.h"

#include <gtkmm/box.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;
typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitWebContext WebKitWebContext;

namespace appui {

// A file open panel: shown over `parent` when there is one, free-standing otherwise;
// `ended` is called once with the chosen paths or with nothing.
class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    virtual void begin(Gtk::Window* parent, const OpenPanelParameters& parameters, OpenPanelCompletion ended) = 0;
};
using OpenPanelFactory = std::function<std::shared_ptr<OpenPanel>()>;

// The toolkit's native file chooser. Keeps itself alive until it ends.
class NativeOpenPanel final : public OpenPanel, public std::enable_shared_from_this<NativeOpenPanel> {
public:
    void begin(Gtk::Window* parent, const OpenPanelParameters& parameters, OpenPanelCompletion ended) override;
    const Glib::RefPtr<Gtk::FileChooserNative>& chooser() const noexcept { return chooser_; }

private:
    void finish(int response);

    Glib::RefPtr<Gtk::FileChooserNative> chooser_;
    OpenPanelCompletion ended_;
    std::shared_ptr<NativeOpenPanel> keepAlive_;
};

// The workspace web view on WebKitGTK. Construction is the bridge's create, update() its
// update at every rendering, destruction its dismantle.
class WebView final : public Gtk::Box, private WebViewHost {
public:
    struct Options {
        platform::Logger* logger = &platform::standardLogger();
        std::chrono::milliseconds loadTimeout = WebViewCoordinator::defaultLoadTimeout;
        OpenPanelFactory openPanelFactory = [] { return std::make_shared<NativeOpenPanel>(); };
        // Whether the web process draws pages through OpenGL. Where OpenGL itself renders on
        // the CPU, that costs the web process far more than drawing in software, and each
        // frame is copied once more on its way to the window: both on the cores the window
        // needs.
        bool acceleratedContent = true;
        // What one choice of folders may mirror for the page, and (for tests) the steps of
        // the mirror's walk.
        UploadStagingArea::Limits uploadLimits = {};
        UploadStagingArea::Seams uploadSeams = {};
    };

    WebView();
    explicit WebView(Options options);
    ~WebView() override;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    void update(const WebViewValue& value);

    WebKitWebView* webKitWebView() const noexcept { return webView_; }
    const std::shared_ptr<WebViewCoordinator>& coordinator() const noexcept { return coordinator_; }

private:
    void loadRequest(const std::string& url, std::chrono::milliseconds timeout) override;
    void evaluateJavaScript(const std::string& script, std::function<void(std::optional<std::string>)> done) override;
    void showOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion ended) override;
    void reload() override;

    static void onLoadChanged(WebKitWebView* view, int event, gpointer self);
    static int onLoadFailed(WebKitWebView* view, int event, char* uri, GError* error, gpointer self);
    static int onRunFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self);
    static void onScriptMessage(WebKitUserContentManager* manager, void* value, gpointer self);
    static void onWebProcessTerminated(WebKitWebView* view, int reason, gpointer self);

    void armLoadLimit();
    void disarmLoadLimit();
    void requestFiles(WebKitFileChooserRequest* request);

    Options options_;
    std::shared_ptr<WebViewCoordinator> coordinator_;
    // Where chosen folders are mirrored for the web content process; none if it could not
    // be made, and a folder then reaches the page as WebKit itself gives it.
    std::shared_ptr<UploadStagingArea> uploads_;
    WebKitWebView* webView_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    // The URL of the document on screen, as of its commit: a script message or a finished
    // load is judged by the page that sent it, not by a load that has only started.
    std::string committedURL_;
    std::chrono::milliseconds pendingLoadLimit_ { 0 };
    sigc::connection loadLimit_;
    // Asynchronous WebKit answers check this before touching the view.
    std::shared_ptr<WebView*> alive_;
};

} // namespace appui

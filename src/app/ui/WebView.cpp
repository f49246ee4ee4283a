#include "app/ui/WebView.h"

#include <glibmm/main.h>
#include <webkit/webkit.h>

#include <vector>

namespace appui {

namespace {

// Runs in a world of its own, so the page neither sees nor disturbs it: remembers whether
// the file input the user last clicked asks for directories, which WebKit's file request
// does not tell.
constexpr const char* fileInputWorld = "ostrilo-file-inputs";
constexpr const char* fileInputWatcher = R"JS(
document.addEventListener('click', function (event) {
    var target = event.target;
    if (target instanceof HTMLInputElement && target.type === 'file') {
        window.__ostriloFileInputWantsDirectories = target.webkitdirectory === true;
        window.__ostriloFileInput = target;
        target.setCustomValidity('');
    }
}, true);
)JS";
constexpr const char* fileInputQuery = "window.__ostriloFileInputWantsDirectories === true";

// Tells the page why the input it asked with got nothing: as the input's validation message,
// and as an "ostrilo-upload-refused" event on the input whose detail is that text.
std::string refusalScript(const std::string& message)
{
    const auto text = nlohmann::json(message).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return "(function (message) { var input = window.__ostriloFileInput; if (!input) return;"
           " input.setCustomValidity(message); input.reportValidity();"
           " input.dispatchEvent(new CustomEvent('ostrilo-upload-refused', { bubbles: true, detail: message }));"
           " })("
        + text + ")";
}

// The page closes the workspace with window.webkit.messageHandlers.closeManage.postMessage,
// and only the top frame may. WebKitGTK does not say which frame a message came from, and a
// handler of the page's own world is there in every frame, a foreign one included. So the
// handler lives in a world of its own, which only our script of the top frame uses; the
// top frame's page gets a stand-in of the same name that asks that script by a DOM event.
// A frame of another origin reaches neither: it has its own document and no stand-in.
constexpr const char* bridgeWorld = "ostrilo-bridge";
constexpr const char* bridgeForwarder = R"JS(
document.addEventListener('ostrilo-close-manage', function () {
    window.webkit.messageHandlers.closeManage.postMessage(null);
}, true);
)JS";
constexpr const char* bridgeStandIn = R"JS(
(function () {
    var closeManage = { postMessage: function () {
        document.dispatchEvent(new Event('ostrilo-close-manage'));
    } };
    var bridge = { messageHandlers: { closeManage: closeManage } };
    try {
        Object.defineProperty(window, 'webkit', { value: bridge, configurable: true, writable: true });
    } catch (e) {
        window.webkit = bridge;
    }
})();
)JS";

void addUserScript(
    WebKitUserContentManager* manager, const char* source, WebKitUserContentInjectedFrames frames, const char* world)
{
    WebKitUserScript* script = world
        ? webkit_user_script_new_for_world(
            source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
        : webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// WebKit's making of the view, in a function that does nothing else: JavaScriptCore keeps
// some of what it allocates here behind pointers in its own garbage-collected heap, which the
// leak check of the sanitizer build cannot read, and tests/ui/lsan.supp names this function
// to leave those out without leaving out anything of ours.
[[gnu::noinline]] WebKitWebView* newWebKitView(WebKitWebContext* context, WebKitNetworkSession* session,
    WebKitUserContentManager* contentManager, WebKitSettings* settings)
{
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
        "user-content-manager", contentManager, "settings", settings, nullptr));
}

struct ScriptCall {
    std::function<void(GObject*, GAsyncResult*)> finish;
};

void finishScriptCall(GObject* source, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    call->finish(source, result);
}

void evaluate(WebKitWebView* view, const std::string& script, const char* world,
    std::function<void(GObject*, GAsyncResult*)> finish)
{
    auto* call = new ScriptCall { std::move(finish) };
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), gssize(script.size()), world, nullptr, nullptr, &finishScriptCall, call);
}

// The web view's file request, answered exactly once: with files, or cancelled when it is
// dropped unanswered.
class FileRequest {
public:
    explicit FileRequest(WebKitFileChooserRequest* request)
        : request_(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)))
    {
    }
    ~FileRequest()
    {
        answer(std::nullopt);
        g_object_unref(request_);
    }
    FileRequest(const FileRequest&) = delete;
    FileRequest& operator=(const FileRequest&) = delete;

    void answer(const ChosenFiles& files)
    {
        if (answered_)
            return;
        answered_ = true;
        if (!files || files->empty()) {
            webkit_file_chooser_request_cancel(request_);
            return;
        }
        std::vector<const char*> paths;
        for (const auto& path : *files)
            paths.push_back(path.c_str());
        paths.push_back(nullptr);
        webkit_file_chooser_request_select_files(request_, paths.data());
    }
    bool allowsMultiple() const { return webkit_file_chooser_request_get_select_multiple(request_); }

private:
    WebKitFileChooserRequest* request_;
    bool answered_ = false;
};

// Mirrors the chosen folders on a worker thread (a large folder takes a while) and hands
// their mirrors' paths to `done` on the main thread; a chosen file is passed on as it is. A
// choice beyond the staging area's limits hands on nothing, and `done` is told so.
struct StagingJob {
    std::shared_ptr<UploadStagingArea> uploads;
    std::vector<std::string> chosen;
    std::vector<std::string> staged;
    UploadStagingArea::ChoiceBudget budget;
    std::function<void(ChosenFiles, std::optional<std::string> refusal)> done;
};

void stageFolders(std::shared_ptr<UploadStagingArea> uploads, std::vector<std::string> chosen,
    std::function<void(ChosenFiles, std::optional<std::string> refusal)> done)
{
    auto* job = new StagingJob { std::move(uploads), std::move(chosen), {}, {}, std::move(done) };
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            auto* finished = static_cast<StagingJob*>(g_task_get_task_data(G_TASK(result)));
            // Taken out here, so the request it holds is let go of on the main thread.
            auto done = std::move(finished->done);
            finished->done = nullptr;
            if (finished->budget.refused())
                done(std::nullopt, finished->uploads->refusalText(finished->budget));
            else
                done(std::move(finished->staged), std::nullopt);
        },
        nullptr);
    g_task_set_task_data(
        task, job, +[](gpointer data) { delete static_cast<StagingJob*>(data); });
    g_task_run_in_thread(
        task, +[](GTask* running, gpointer, gpointer data, GCancellable*) {
            auto* work = static_cast<StagingJob*>(data);
            for (const auto& path : work->chosen) {
                auto mirror = work->uploads->stage(path, work->budget);
                if (work->budget.refused())
                    break;
                work->staged.push_back(mirror ? mirror->string() : path);
            }
            g_task_return_boolean(running, TRUE);
        });
    g_object_unref(task);
}

} // namespace

void NativeOpenPanel::begin(Gtk::Window* parent, const OpenPanelParameters& parameters, OpenPanelCompletion ended)
{
    // GTK's chooser picks either files or folders: a page that asks for directories gets
    // the folder chooser, as a browser does for such an input.
    auto action
        = parameters.allowsDirectories ? Gtk::FileChooser::Action::SELECT_FOLDER : Gtk::FileChooser::Action::OPEN;
    chooser_ = Gtk::FileChooserNative::create("", action);
    if (parent)
        chooser_->set_transient_for(*parent);
    chooser_->set_modal(true);
    chooser_->set_select_multiple(parameters.allowsMultipleSelection);
    ended_ = std::move(ended);
    keepAlive_ = shared_from_this();
    chooser_->signal_response().connect(sigc::mem_fun(*this, &NativeOpenPanel::finish));
    chooser_->show();
}

void NativeOpenPanel::finish(int response)
{
    ChosenFiles files;
    if (response == GTK_RESPONSE_ACCEPT) {
        files.emplace();
        GListModel* chosen = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(chooser_->gobj()));
        for (guint i = 0; i < g_list_model_get_n_items(chosen); ++i) {
            auto* file = G_FILE(g_list_model_get_item(chosen, i));
            if (char* path = g_file_get_path(file)) {
                files->emplace_back(path);
                g_free(path);
            }
            g_object_unref(file);
        }
        g_object_unref(chosen);
    }
    chooser_->hide();
    auto ended = std::move(ended_);
    ended_ = nullptr;
    // Released on the next turn: this panel is inside its own signal emission here.
    Glib::signal_idle().connect_once([keep = std::move(keepAlive_)] {});
    if (ended)
        ended(std::move(files));
}

WebView::WebView()
    : WebView(Options {})
{
}

WebView::WebView(Options options)
    : options_(std::move(options))
    , coordinator_(WebViewCoordinator::create(options_.logger, options_.loadTimeout))
    , alive_(std::make_shared<WebView*>(this))
{
    // Nothing is kept between runs: no disk cache, no cookies (a stale cached page was
    // served otherwise).
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    // A context of its own, so each web view starts from a fresh web process.
    WebKitWebContext* context = webkit_web_context_new();
    // The sandbox's folders are fixed when its first process starts: the staging area must
    // be in it from the beginning, read-only.
    uploads_ = UploadStagingArea::create(
        UploadStagingArea::defaultParent(), options_.logger, options_.uploadLimits, options_.uploadSeams);
    if (uploads_)
        webkit_web_context_add_path_to_sandbox(context, uploads_->root().c_str(), TRUE);

    contentManager_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(contentManager_, "closeManage", bridgeWorld);
    addUserScript(contentManager_, bridgeForwarder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, bridgeWorld);
    addUserScript(contentManager_, bridgeStandIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
    addUserScript(contentManager_, fileInputWatcher, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, fileInputWorld);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (!options_.acceleratedContent)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    webView_ = newWebKitView(context, session, contentManager_, settings);
    g_object_ref_sink(webView_);
    g_object_unref(settings);
    g_object_unref(context);
    g_object_unref(session);

    g_signal_connect(
        contentManager_, "script-message-received::closeManage", G_CALLBACK(&WebView::onScriptMessage), this);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(&WebView::onLoadChanged), this);
    g_signal_connect(webView_, "load-failed", G_CALLBACK(&WebView::onLoadFailed), this);
    g_signal_connect(webView_, "run-file-chooser", G_CALLBACK(&WebView::onRunFileChooser), this);
    g_signal_connect(webView_, "web-process-terminated", G_CALLBACK(&WebView::onWebProcessTerminated), this);

    gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
    gtk_box_append(gobj(), GTK_WIDGET(webView_));
    set_hexpand(true);
    set_vexpand(true);
}

WebView::~WebView()
{
    // Dismantle: a pending file request is answered with nothing before the view lets go
    // of its delegates.
    coordinator_->dismantle();
    disarmLoadLimit();
    alive_.reset();
    g_signal_handlers_disconnect_by_data(webView_, this);
    g_signal_handlers_disconnect_by_data(contentManager_, this);
    gtk_box_remove(gobj(), GTK_WIDGET(webView_));
    g_object_unref(webView_);
    g_object_unref(contentManager_);
}

void WebView::update(const WebViewValue& value)
{
    coordinator_->update(*this, value);
}

void WebView::loadRequest(const std::string& url, std::chrono::milliseconds timeout)
{
    pendingLoadLimit_ = timeout;
    WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
    webkit_web_view_load_request(webView_, request);
    g_object_unref(request);
}

void WebView::evaluateJavaScript(const std::string& script, std::function<void(std::optional<std::string>)> done)
{
    evaluate(webView_, script, nullptr, [done = std::move(done)](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value)
            g_object_unref(value);
        std::optional<std::string> description;
        if (error) {
            description = error->message ? error->message : "";
            g_error_free(error);
        }
        if (done)
            done(description);
    });
}

void WebView::showOpenPanel(const OpenPanelParameters& parameters, OpenPanelCompletion ended)
{
    auto panel = options_.openPanelFactory();
    auto* window = dynamic_cast<Gtk::Window*>(get_root());
    panel->begin(window, parameters, std::move(ended));
}

void WebView::reload()
{
    // Not from inside the termination signal: WebKit is still tearing the old process down.
    std::weak_ptr<WebView*> alive = alive_;
    Glib::signal_idle().connect_once([alive] {
        auto self = alive.lock();
        if (!self)
            return;
        WebView& view = **self;
        // A process that ended during the first load leaves nothing to reload: load again.
        WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(view.webView_);
        const auto& url = view.coordinator_->lastLoadedURL();
        if (!webkit_back_forward_list_get_current_item(history) && url && isLoadableURL(*url))
            view.loadRequest(*url, view.options_.loadTimeout);
        else
            webkit_web_view_reload(view.webView_);
    });
}

void WebView::onLoadChanged(WebKitWebView* view, int event, gpointer data)
{
    auto* self = static_cast<WebView*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        self->armLoadLimit();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        self->committedURL_ = uri ? uri : "";
    } else if (event == WEBKIT_LOAD_FINISHED) {
        self->disarmLoadLimit();
        self->coordinator_->didFinishNavigation(*self, self->committedURL_);
    }
}

void WebView::onWebProcessTerminated(WebKitWebView*, int reason, gpointer data)
{
    auto* self = static_cast<WebView*>(data);
    const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED  ? "crashed"
        : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                             : "terminated";
    self->coordinator_->webProcessDidTerminate(*self, text, self->committedURL_);
}

int WebView::onLoadFailed(WebKitWebView*, int, char*, GError*, gpointer data)
{
    static_cast<WebView*>(data)->disarmLoadLimit();
    return FALSE; // WebKit's own handling
}

void WebView::armLoadLimit()
{
    disarmLoadLimit();
    auto limit = pendingLoadLimit_.count() > 0 ? pendingLoadLimit_ : options_.loadTimeout;
    // WebKit has no per-load limit: stop the load ourselves when it runs too long.
    loadLimit_ = Glib::signal_timeout().connect(
        [this] {
            webkit_web_view_stop_loading(webView_);
            return false;
        },
        unsigned(limit.count()));
}

void WebView::disarmLoadLimit()
{
    loadLimit_.disconnect();
}

void WebView::onScriptMessage(WebKitUserContentManager*, void*, gpointer data)
{
    auto* self = static_cast<WebView*>(data);
    self->coordinator_->didReceiveScriptMessage("closeManage", self->committedURL_);
}

int WebView::onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data)
{
    static_cast<WebView*>(data)->requestFiles(request);
    return TRUE;
}

void WebView::requestFiles(WebKitFileChooserRequest* webRequest)
{
    auto request = std::make_shared<FileRequest>(webRequest);
    std::weak_ptr<WebView*> alive = alive_;
    evaluate(webView_, fileInputQuery, fileInputWorld, [alive, request](GObject* source, GAsyncResult* result) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        bool directories = value && jsc_value_to_boolean(value);
        if (value)
            g_object_unref(value);
        if (error)
            g_error_free(error);
        auto self = alive.lock();
        if (!self)
            return; // the view is gone: the request is cancelled when dropped
        OpenPanelParameters parameters { request->allowsMultiple(), directories };
        auto uploads = directories ? (*self)->uploads_ : nullptr;
        (*self)->coordinator_->runOpenPanel(**self, parameters, [request, uploads, alive](ChosenFiles files) {
            if (!uploads || !files || files->empty()) {
                request->answer(files);
                return;
            }
            stageFolders(
                uploads, std::move(*files), [request, alive](ChosenFiles staged, std::optional<std::string> refusal) {
                    request->answer(staged);
                    auto self = alive.lock();
                    if (refusal && self)
                        evaluate((*self)->webView_, refusalScript(*refusal), fileInputWorld,
                            [](GObject* source, GAsyncResult* result) {
                                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                        WEBKIT_WEB_VIEW(source), result, nullptr))
                                    g_object_unref(value);
                            });
                });
        });
    });
}

} // namespace appui

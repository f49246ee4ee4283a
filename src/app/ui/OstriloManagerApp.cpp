#include "app/ui/OstriloManagerApp.h"

#include "app/ui/DiscoveryPanelViewLogic.h"
#include "app/ui/WidgetStyle.h"

#include <giomm/menu.h>
#include <glib-unix.h>
#include <glibmm/main.h>
#include <gtkmm/aboutdialog.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/messagedialog.h>

#include <csignal>

namespace appui {

AppWindow::AppWindow(OstriloManagerApp& app, const WebView::Options& webViewOptions)
    : content_(app.mdnsDiscovery(), app.serverManager()->serverURL(), webViewOptions)
{
    set_default_size(defaultWidth, defaultHeight);
    set_title("Ostrilo Manager");
    set_child(content_);
    set_show_menubar(true);
    // Closing hides the window, and the application's hide handler lets it go; without this
    // GTK would drop the window without a hide signal and its content would live on.
    set_hide_on_close(true);
    // The start-up sequence belongs to the window's content: it starts with the window.
    auto manager = app.serverManager();
    auto registry = app.mdnsDiscovery();
    startUp_ = platform::spawnTask(app.executors().main, app::runWindowStartUp(manager, registry, app.logger()));
}

AppWindow::~AppWindow()
{
    startUp_.cancel();
}

Glib::RefPtr<OstriloManagerApp> OstriloManagerApp::create(Dependencies dependencies)
{
    return Glib::make_refptr_for_instance<OstriloManagerApp>(new OstriloManagerApp(std::move(dependencies)));
}

OstriloManagerApp::OstriloManagerApp(Dependencies dependencies)
    : Gtk::Application(dependencies.applicationID)
    , dependencies_(std::move(dependencies))
{
    // The first lines of the process; nothing else exists yet.
    app::printStartBanner(*dependencies_.logger);
}

OstriloManagerApp::~OstriloManagerApp()
{
    // The toolkit side is being finalized here: only our own connections are dropped.
    serverChanges_.disconnect();
    updaterChanges_.disconnect();
    phaseScheduled_.disconnect();
    urlScheduled_.disconnect();
    flagScheduled_.disconnect();
    for (auto source : signalSources_)
        g_source_remove(source);
}

const std::shared_ptr<app::UpdateController>& OstriloManagerApp::updateController()
{
    if (!updateController_) {
        updateController_ = dependencies_.makeUpdateController();
        updaterChanges_ = updateController_->objectWillChange.connect([this] {
            // Announced before the write: read the flag once it is made.
            if (!flagScheduled_.connected())
                flagScheduled_ = Glib::signal_idle().connect([this] {
                    if (checkForUpdates_ && updateController_)
                        checkForUpdates_->set_enabled(updateController_->canCheckForUpdates());
                    return false;
                });
        });
    }
    return updateController_;
}

const std::shared_ptr<app::APIServerManager>& OstriloManagerApp::serverManager()
{
    if (!serverManager_) {
        serverManager_ = dependencies_.makeServerManager();
        serverChanges_ = serverManager_->objectWillChange.connect([this] {
            if (!urlScheduled_.connected())
                urlScheduled_ = Glib::signal_idle().connect([this] {
                    publishServerURL();
                    return false;
                });
        });
    }
    return serverManager_;
}

const std::shared_ptr<discovery::MDNSServiceDiscovery>& OstriloManagerApp::mdnsDiscovery()
{
    if (!mdnsDiscovery_)
        mdnsDiscovery_ = dependencies_.makeMdnsDiscovery();
    return mdnsDiscovery_;
}

void OstriloManagerApp::publishServerURL()
{
    if (!serverManager_)
        return;
    for (auto* window : appWindows())
        window->contentView().setServerURL(serverManager_->serverURL());
}

void OstriloManagerApp::on_startup()
{
    Gtk::Application::on_startup();
    quitOnEndingSignals();
    updateController();
    buildMenu();
    // The phase before any window is shown.
    scenePhase_ = computeScenePhase();
}

void OstriloManagerApp::on_activate()
{
    // A second launch activates this instance: present a window, or open one.
    auto windows = appWindows();
    if (!windows.empty()) {
        windows.front()->present();
        return;
    }
    openWindow();
}

AppWindow* OstriloManagerApp::openWindow()
{
    auto* window = new AppWindow(*this, dependencies_.webViewOptions);
    add_window(*window);
    // The application owns its windows: a closed window is destroyed.
    window->signal_hide().connect([this, window] {
        schedulePhaseEvaluation();
        remove_window(*window);
        Glib::signal_idle().connect_once([window] { delete window; });
    });
    watchWindow(*window);
    window->present();
    return window;
}

std::vector<AppWindow*> OstriloManagerApp::appWindows() const
{
    std::vector<AppWindow*> windows;
    for (auto* window : const_cast<OstriloManagerApp*>(this)->get_windows())
        if (auto* appWindow = dynamic_cast<AppWindow*>(window))
            windows.push_back(appWindow);
    return windows;
}

void OstriloManagerApp::watchWindow(AppWindow& window)
{
    window.property_is_active().signal_changed().connect([this] { schedulePhaseEvaluation(); });
    window.property_visible().signal_changed().connect([this] { schedulePhaseEvaluation(); });
    window.signal_realize().connect([this, &window] {
        if (auto surface = window.get_surface())
            g_signal_connect_swapped(surface->gobj(), "notify::state",
                G_CALLBACK(+[](OstriloManagerApp* app) { app->schedulePhaseEvaluation(); }), this);
    });
    schedulePhaseEvaluation();
}

app::ScenePhase OstriloManagerApp::computeScenePhase() const
{
    // A sheet or dialog over one of our windows belongs to it: with the focus there the
    // application stays active.
    auto belongsToUs = [this](Gtk::Window* toplevel) {
        for (auto* w = toplevel; w; w = w->get_transient_for())
            if (w->get_application().get() == this)
                return true;
        return false;
    };
    for (auto* toplevel : Gtk::Window::list_toplevels())
        if (toplevel->get_visible() && toplevel->is_active() && belongsToUs(toplevel))
            return app::ScenePhase::active;
    for (auto* window : appWindows()) {
        if (!window->get_visible())
            continue;
        auto surface = window->get_surface();
        bool minimized = surface && GDK_IS_TOPLEVEL(surface->gobj())
            && (gdk_toplevel_get_state(GDK_TOPLEVEL(surface->gobj())) & GDK_TOPLEVEL_STATE_MINIMIZED);
        if (!minimized)
            return app::ScenePhase::inactive;
    }
    return app::ScenePhase::background;
}

void OstriloManagerApp::schedulePhaseEvaluation()
{
    // Focus moving between two of our windows passes through "inactive" for a few tens of
    // milliseconds (longer while a new window is built): judge once nothing has changed for a
    // while, so opening or closing one of our windows does not count as an activation.
    if (shutDown_)
        return;
    phaseScheduled_.disconnect();
    phaseScheduled_ = Glib::signal_timeout().connect(
        [this] {
            evaluateScenePhase();
            return false;
        },
        unsigned(dependencies_.phaseSettleTime.count()));
}

void OstriloManagerApp::evaluateScenePhase()
{
    auto phase = computeScenePhase();
    if (!scenePhase_) {
        scenePhase_ = phase; // the first value prints nothing
        return;
    }
    if (*scenePhase_ == phase)
        return;
    auto old = *scenePhase_;
    scenePhase_ = phase;
    std::erase_if(activationTasks_, [](const platform::TaskHandle& task) { return task.isFinished(); });
    auto task
        = app::handleScenePhaseChange(old, phase, serverManager(), dependencies_.executors.main, *dependencies_.logger);
    if (task)
        activationTasks_.push_back(task);
}

void OstriloManagerApp::buildMenu()
{
    add_action("about", [this] { showAbout(); });
    checkForUpdates_ = add_action("check-for-updates", [this] {
        if (updateController_ && updateController_->updaterController())
            updateController_->updaterController()->checkForUpdates();
    });
    checkForUpdates_->set_enabled(updateController_ && updateController_->canCheckForUpdates());
    add_action("new-window", [this] { openWindow(); });
    set_accel_for_action("app.new-window", "<Control>n");
    add_action("quit", [this] { closeAllWindows(); });
    set_accel_for_action("app.quit", "<Control>q");

    auto applicationSection = Gio::Menu::create();
    applicationSection->append(localized("About Ostrilo Manager"), "app.about");
    applicationSection->append(localized("Check for Updates..."), "app.check-for-updates");
    auto quitSection = Gio::Menu::create();
    quitSection->append(localized("Quit"), "app.quit");
    auto applicationMenu = Gio::Menu::create();
    applicationMenu->append_section(applicationSection);
    applicationMenu->append_section(quitSection);
    auto fileMenu = Gio::Menu::create();
    fileMenu->append(localized("New Window"), "app.new-window");
    auto menubar = Gio::Menu::create();
    menubar->append_submenu(localized("Ostrilo Manager"), applicationMenu);
    menubar->append_submenu(localized("File"), fileMenu);
    set_menubar(menubar);
}

void OstriloManagerApp::closeAllWindows()
{
    // Each window goes the way of its close button; with the last one gone the main loop ends.
    for (auto* window : appWindows())
        window->close();
}

void OstriloManagerApp::quitOnEndingSignals()
{
    // Taken on the main loop, where Quit runs, so the same clean-up follows: the server stops
    // and the upload staging folder goes. The handlers stay as long as the application: a
    // further signal during the shut-down changes nothing, rather than cutting it short.
    auto quit = +[](gpointer self) -> gboolean {
        auto* app = static_cast<OstriloManagerApp*>(self);
        if (app->shutDown_)
            return G_SOURCE_CONTINUE;
        if (app->appWindows().empty())
            app->quit(); // no window yet: nothing to close, the main loop just ends
        else
            app->closeAllWindows();
        return G_SOURCE_CONTINUE;
    };
    for (int number : { SIGTERM, SIGINT })
        signalSources_.push_back(g_unix_signal_add(number, quit, this));
}

void OstriloManagerApp::showAbout()
{
    auto* dialog = new Gtk::AboutDialog();
    dialog->set_program_name("Ostrilo Manager");
    dialog->set_version(app::UpdateController::applicationVersion());
    dialog->set_modal(true);
    if (auto* window = get_active_window())
        dialog->set_transient_for(*window);
    dialog->signal_hide().connect([dialog] { Glib::signal_idle().connect_once([dialog] { delete dialog; }); });
    dialog->present();
}

void OstriloManagerApp::shutDown()
{
    // Hiding the windows below must not start a phase evaluation that would outlive the loop.
    shutDown_ = true;
    for (auto* window : appWindows())
        window->startUpTask().cancel();
    for (const auto& task : activationTasks_)
        task.cancel();
    activationTasks_.clear();
    serverChanges_.disconnect();
    updaterChanges_.disconnect();
    phaseScheduled_.disconnect();
    urlScheduled_.disconnect();
    flagScheduled_.disconnect();
    for (auto* window : appWindows())
        window->hide();
    // Released here, while the executors still run: the registry cancels its probes and
    // browsers, the server manager stops its server.
    mdnsDiscovery_.reset();
    serverManager_.reset();
    updateController_.reset();
}

UpdateDialogDriver::UpdateDialogDriver(Gtk::Application* application)
    : application_(application)
{
}

void UpdateDialogDriver::showUpToDate(const std::string& currentVersion)
{
    show(localized("You're up to date!"),
        "Ostrilo Manager " + currentVersion + " " + localized("is currently the newest version available."));
}

void UpdateDialogDriver::showUpdateFound(const updater::FoundUpdate& update)
{
    // The version comes from the feed: shown as a device's name is, on one bounded line and
    // set apart, so that it cannot turn our own sentence around.
    std::string detail = localized("Ostrilo Manager") + " " + isolatedOneLineText(update.version) + " "
        + localized("is now available.");
    show(localized("A new version is available!"), detail, update.downloadPage);
}

void UpdateDialogDriver::showUpdaterError(const std::string& message)
{
    show(localized("Update Error!"), message);
}

void UpdateDialogDriver::show(const std::string& title, const std::string& detail, const std::string& link)
{
    auto* parent = application_ ? application_->get_active_window() : nullptr;
    auto* dialog = new Gtk::MessageDialog(title, false, Gtk::MessageType::INFO, Gtk::ButtonsType::OK, true);
    if (parent)
        dialog->set_transient_for(*parent);
    dialog->set_secondary_text(detail);
    if (link.starts_with("https://")) {
        // The address is the link's target as it stands; its text is the address on one
        // bounded line. No markup is made from either.
        auto* button = Gtk::make_managed<Gtk::LinkButton>(link, isolatedOneLineText(link));
        button->set_halign(Gtk::Align::CENTER);
        dialog->get_message_area()->append(*button);
    }
    dialog->signal_response().connect([dialog](int) {
        dialog->hide();
        Glib::signal_idle().connect_once([dialog] { delete dialog; });
    });
    dialog->present();
}

} // namespace appui

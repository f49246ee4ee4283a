#pragma once

#include "app/APIServerManager.h"
#include "app/AppLifecycle.h"
#include "app/UpdateController.h"
#include "app/ui/ContentView.h"
#include "discovery/MDNSServiceDiscovery.h"
#include "platform/runtime/Task.h"

#include <giomm/simpleaction.h>
#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>
#include <sigc++/connection.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace appui {

class OstriloManagerApp;

// One window of the window group: the content view, and the start-up sequence that runs
// while the window lives.
class AppWindow final : public Gtk::ApplicationWindow {
public:
    static constexpr int defaultWidth = 1150;
    static constexpr int defaultHeight = 600;

    AppWindow(OstriloManagerApp& app, const WebView::Options& webViewOptions);
    // Closing the window cancels its start-up sequence if it still runs.
    ~AppWindow() override;

    ContentView& contentView() noexcept { return content_; }
    const platform::TaskHandle& startUpTask() const noexcept { return startUp_; }

private:
    ContentView content_;
    platform::TaskHandle startUp_;
};

// The application: prints the start banner, owns the update controller, the server
// manager and the device registry (created once, on first use, shared by all windows),
// opens windows of 1150 × 600, follows the scene phase over its windows, and carries the
// application menu with "Check for Updates..." right after the information item and "Quit"
// (Ctrl+Q, which closes every window) at its end. SIGTERM and SIGINT (a session logging out,
// Ctrl+C in a terminal) quit as Quit does.
class OstriloManagerApp final : public Gtk::Application {
public:
    struct Dependencies {
        platform::Executors executors;
        platform::Logger* logger = &platform::standardLogger();
        std::function<std::shared_ptr<app::UpdateController>()> makeUpdateController;
        std::function<std::shared_ptr<app::APIServerManager>()> makeServerManager;
        std::function<std::shared_ptr<discovery::MDNSServiceDiscovery>()> makeMdnsDiscovery;
        WebView::Options webViewOptions {};
        // How long the focus must rest before a change of the scene phase counts.
        std::chrono::milliseconds phaseSettleTime { 300 };
        std::string applicationID = "org.ostrilo.OstriloManager";
    };

    static Glib::RefPtr<OstriloManagerApp> create(Dependencies dependencies);
    ~OstriloManagerApp() override;

    const std::shared_ptr<app::UpdateController>& updateController();
    const std::shared_ptr<app::APIServerManager>& serverManager();
    const std::shared_ptr<discovery::MDNSServiceDiscovery>& mdnsDiscovery();

    const platform::Executors& executors() const noexcept { return dependencies_.executors; }
    platform::Logger& logger() const noexcept { return *dependencies_.logger; }

    AppWindow* openWindow();
    std::vector<AppWindow*> appWindows() const;
    std::optional<app::ScenePhase> scenePhase() const noexcept { return scenePhase_; }
    Glib::RefPtr<Gio::SimpleAction> checkForUpdatesAction() const noexcept { return checkForUpdates_; }

    // Before the main loop ends for good: cancels the tasks it started and lets go of the
    // three objects while the executors still run.
    void shutDown();

protected:
    OstriloManagerApp(Dependencies dependencies);
    void on_startup() override;
    void on_activate() override;

private:
    void buildMenu();
    void watchWindow(AppWindow& window);
    void schedulePhaseEvaluation();
    void evaluateScenePhase();
    app::ScenePhase computeScenePhase() const;
    void publishServerURL();
    void showAbout();
    void closeAllWindows();
    void quitOnEndingSignals();

    Dependencies dependencies_;
    std::shared_ptr<app::UpdateController> updateController_;
    std::shared_ptr<app::APIServerManager> serverManager_;
    std::shared_ptr<discovery::MDNSServiceDiscovery> mdnsDiscovery_;

    std::optional<app::ScenePhase> scenePhase_;
    bool shutDown_ = false;
    std::vector<platform::TaskHandle> activationTasks_;
    Glib::RefPtr<Gio::SimpleAction> checkForUpdates_;
    sigc::connection serverChanges_, updaterChanges_, phaseScheduled_, urlScheduled_, flagScheduled_;
    std::vector<unsigned> signalSources_;
};

// Shows the outcome of a check the user asked for in a dialog over the active window.
class UpdateDialogDriver final : public updater::UserDriver {
public:
    explicit UpdateDialogDriver(Gtk::Application* application);
    void showUpToDate(const std::string& currentVersion) override;
    void showUpdateFound(const updater::FoundUpdate& update) override;
    void showUpdaterError(const std::string& message) override;

private:
    // `link`, when an https address, is shown below the detail as a link that opens it.
    void show(const std::string& title, const std::string& detail, const std::string& link = {});
    Gtk::Application* application_;
};

} // namespace appui

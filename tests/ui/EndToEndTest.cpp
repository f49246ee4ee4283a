// The application as a user starts it, on a private mDNS network: a device published on the
// device side (with the OCP.1 emulator behind it), a real X server with a window manager,
// and the real executable, driven with the keyboard and the mouse from outside.

#include "browsing/DeviceSide.h" // and TestNetwork.h
#include "support/TakenPortRange.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::DevicePublisher;
using testsupport::DeviceSide;
using testsupport::TestNetwork;

std::filesystem::path artifact(const std::string& name)
{
    std::filesystem::path dir = OSTRILO_TEST_ARTIFACTS;
    std::filesystem::create_directories(dir);
    return dir / name;
}

// A child process of the test, ended by its PID when the test is over.
class Child {
public:
    // `environment` entries ("NAME=value") are added to the test's own.
    Child(std::vector<std::string> args, const std::string& output = "/dev/null",
        const std::vector<std::string>& environment = {})
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (output + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> variables(environment);
        for (char** entry = environ; *entry; ++entry)
            variables.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& v : variables)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void signal(int number) const
    {
        if (pid_ > 0)
            kill(pid_, number);
    }
    // The exit status once the process has ended by itself within `limit`; -1 otherwise.
    int exitStatus(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe))
            out += buffer;
        pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestNetwork::available() || std::getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "needs the test network and an X display";
        windowManager = std::make_unique<Child>(std::vector<std::string> { "openbox" });
        std::this_thread::sleep_for(1s);
        device = std::make_unique<DeviceSide>(named("QYRA Emulated Amp"));
        publisher = std::make_unique<DevicePublisher>();
        serviceName = "E2E Amp " + std::to_string(getpid());
        publisher->publish(serviceName, "_oca._tcp", device->port(), { "model=QYRA-4" });
        startApp();
    }
    // The executable, with a temporary folder of its own for what it keeps there.
    void startApp()
    {
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        foreignEntries = ostriloEntries();
        app = std::make_unique<Child>(std::vector<std::string> { OSTRILO_MANAGER_EXE }, log.string(),
            std::vector { "TMPDIR=" + scratch.string() });
    }
    // The entries named "ostrilo…" where the application may keep folders of its own: its
    // temporary folder, and the session's runtime folder where there is one.
    std::vector<std::filesystem::path> ostriloEntries() const
    {
        std::vector<std::filesystem::path> entries;
        for (std::filesystem::path folder : { scratch.string(), TestNetwork::env("XDG_RUNTIME_DIR") }) {
            std::error_code ec;
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
                if (entry.path().filename().string().rfind("ostrilo", 0) == 0)
                    entries.push_back(entry.path());
        }
        return entries;
    }
    // Those that the running application made.
    std::vector<std::filesystem::path> appEntries() const
    {
        auto entries = ostriloEntries();
        std::erase_if(entries, [&](const auto& entry) {
            return std::find(foreignEntries.begin(), foreignEntries.end(), entry) != foreignEntries.end();
        });
        return entries;
    }

    static testsupport::Ocp1DeviceEmulator::Script named(std::string name)
    {
        testsupport::Ocp1DeviceEmulator::Script script;
        script.deviceName = std::move(name);
        return script;
    }

    std::vector<std::string> lines() const
    {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    bool hasLine(const std::string& wanted) const
    {
        for (const auto& line : lines())
            if (line == wanted)
                return true;
        return false;
    }
    std::size_t count(const std::string& wanted) const
    {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line == wanted;
        return n;
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) const
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 20s) const
    {
        return waitFor([&] { return hasLine(line); }, limit);
    }
    std::string lineStartingWith(const std::string& prefix) const
    {
        for (const auto& line : lines())
            if (line.rfind(prefix, 0) == 0)
                return line;
        return {};
    }

    void screenshot(const std::string& name)
    {
        run("import -window root '" + artifact(name).string() + "' 2>/dev/null");
    }
    std::string mainWindow()
    {
        return run("xdotool search --onlyvisible --name '^Ostrilo Manager$' 2>/dev/null | head -1");
    }
    // Clicks at a point of the main window's client area (its menu bar included).
    void click(int x, int y)
    {
        run("xdotool mousemove --window " + mainWindow() + " " + std::to_string(x) + " " + std::to_string(y)
            + " click 1");
        std::this_thread::sleep_for(400ms);
    }
    void keys(const std::string& sequence) { run("xdotool " + sequence); }

    std::filesystem::path log = artifact("e2e-app-output.txt");
    std::filesystem::path scratch = artifact("e2e-tmp");
    std::vector<std::filesystem::path> foreignEntries; // there before the application started
    std::unique_ptr<Child> windowManager;
    std::unique_ptr<DeviceSide> device;
    std::unique_ptr<DevicePublisher> publisher;
    std::unique_ptr<Child> app;
    std::string serviceName;
};

// Where the window's parts are, in client coordinates (menu bar 24, margin 20, panel padding
// 16, header about 50): the first device row and the two buttons.
constexpr int rowX = 150, firstRowY = 140, plusX = 55, minusX = 99, buttonsY = 545;
// The workspace page's own close button (top right of the page).
constexpr int closeX = 1062, closeY = 89;

TEST_F(EndToEnd, DeviceWorkspaceManualEntriesAndActivation)
{
    const std::string rule(40, '=');
    ASSERT_TRUE(waitFor([&] { return lines().size() >= 3; }));
    auto first = lines();
    EXPECT_EQ(std::vector<std::string>(first.begin(), first.begin() + 3),
        (std::vector<std::string> { rule, "🟢🟢🟢 APP IS STARTING 🟢🟢🟢", rule }));

    ASSERT_TRUE(waitFor([&] { return !lineStartingWith("✅ Server ready at http://127.0.0.1:").empty(); }));
    ASSERT_TRUE(waitForLine("🟢 Starting mDNS discovery..."));
    ASSERT_TRUE(waitFor([&] { return !mainWindow().empty(); }));
    auto geometry = run("xdotool getwindowgeometry " + mainWindow());
    EXPECT_NE(geometry.find("1150x600"), std::string::npos) << geometry;

    // The announced device is probed over the test network and listed with its name.
    ASSERT_TRUE(waitForLine("✅ OCA device name: QYRA Emulated Amp for " + serviceName, 30s));
    std::this_thread::sleep_for(500ms);
    screenshot("e2e-device-listed.png");

    // Selecting it opens its workspace page.
    click(rowX, firstRowY);
    ASSERT_TRUE(waitFor([&] { return !lineStartingWith("✅ Serving: assets/manage.html").empty(); }));
    std::this_thread::sleep_for(1s);
    screenshot("e2e-device-workspace.png");

    // A manual entry for the same device: added through the sheet, probed and listed.
    click(plusX, buttonsY);
    std::this_thread::sleep_for(800ms);
    keys("type --delay 20 '" + TestNetwork::deviceAddress() + "'");
    keys("key Tab ctrl+a");
    keys("type --delay 20 '" + std::to_string(device->port()) + "'");
    screenshot("e2e-sheet.png");
    keys("key Return");
    const std::string manualName = TestNetwork::deviceAddress();
    ASSERT_TRUE(waitForLine("✅ OCA device name: QYRA Emulated Amp for " + manualName, 30s));
    std::this_thread::sleep_for(500ms);
    screenshot("e2e-manual-entry.png");

    // The manual entry sorts first ("198…" before "E2E…"): select it, then remove it.
    click(rowX, firstRowY);
    click(minusX, buttonsY);
    std::this_thread::sleep_for(800ms);
    screenshot("e2e-manual-removed.png");

    // The page's close button returns the workspace to the server's root page.
    auto rootLoads = [&] {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.rfind("✅ Serving: assets/index.html", 0) == 0;
        return n;
    };
    auto rootsBefore = rootLoads();
    click(closeX, closeY);
    ASSERT_TRUE(waitFor([&] { return rootLoads() > rootsBefore; }));
    std::this_thread::sleep_for(500ms);
    screenshot("e2e-closed.png");

    // Away and back: the phase lines, and discovery restarts.
    auto restartsBefore = count("🔄 Restarting mDNS discovery...");
    keys("windowminimize " + mainWindow());
    ASSERT_TRUE(waitFor([&] { return !lineStartingWith("🔄 ScenePhase changed: active → ").empty(); }));
    keys("search --name '^Ostrilo Manager$' windowactivate");
    ASSERT_TRUE(waitFor([&] { return count("🔄 Restarting mDNS discovery...") > restartsBefore; }));
    EXPECT_TRUE(hasLine("▶️ App became active!"));

    // A second window runs its own start-up and starts with no selection.
    keys("key ctrl+n");
    ASSERT_TRUE(waitFor([&] { return count("🟢 Starting mDNS discovery...") == 2; }));
    EXPECT_TRUE(hasLine("⚠️ Server already running, skipping start"));
    std::this_thread::sleep_for(1s);
    screenshot("e2e-second-window.png");
    EXPECT_TRUE(app->running());

    // Closing both windows quits the application, which shuts down cleanly.
    keys("key alt+F4");
    std::this_thread::sleep_for(500ms);
    keys("key alt+F4");
    EXPECT_EQ(app->exitStatus(20s), 0);
}

// Other servers hold all ports of the range but one: the application finds that one, and the
// window shows the workspace page from it rather than its placeholder. (The test network's
// host side has a loopback of its own, so the range is the test's alone.)
TEST_F(EndToEnd, TakenPortsDoNotKeepTheWorkspaceAway)
{
    app.reset();
    testsupport::RangeTakenButOnePort ports;
    const auto url = "http://127.0.0.1:" + std::to_string(ports.freePort());
    startApp();
    ASSERT_TRUE(waitForLine("✅ Server ready at " + url)) << "free port " << ports.freePort();
    ASSERT_TRUE(waitFor([&] { return !lineStartingWith("✅ Serving: assets/index.html").empty(); }));
    EXPECT_TRUE(lineStartingWith("❌").empty()) << lineStartingWith("❌");
    std::this_thread::sleep_for(500ms);
    screenshot("e2e-taken-ports.png");
}

// Whether a listener could take `port` on the loopback now.
bool portIsFree(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    close(fd);
    return free;
}

// Quit, a session logging out (SIGTERM) and Ctrl+C in a terminal (SIGINT) each end the
// application at once, with a device listed and the host's daemon frozen: no call that waits
// for the daemon holds the process. The server's port is free and the upload staging folder
// gone, and the exit is a clean one, as after Quit.
TEST_F(EndToEnd, QuitAndEndingSignalsEndAtOnceWhileTheDaemonIsFrozen)
{
    struct Ending {
        const char* name;
        std::function<void()> end;
    };
    const std::vector<Ending> endings {
        { "quit", [this] { keys("windowactivate --sync " + mainWindow() + " key ctrl+q"); } },
        { "sigterm", [this] { app->signal(SIGTERM); } },
        { "sigint", [this] { app->signal(SIGINT); } },
    };
    const std::string serverPrefix = "✅ Server ready at http://127.0.0.1:";
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        if (!app)
            startApp();
        ASSERT_TRUE(waitFor([&] { return !mainWindow().empty(); }));
        ASSERT_TRUE(waitForLine("✅ OCA device name: QYRA Emulated Amp for " + serviceName, 30s));
        const int port = std::stoi(lineStartingWith(serverPrefix).substr(serverPrefix.size()));
        EXPECT_FALSE(portIsFree(port));
        const auto staging = appEntries();
        ASSERT_FALSE(staging.empty()) << "the upload staging folder is made at start-up";

        TestNetwork::pauseHostAvahi();
        struct Resume {
            ~Resume() { TestNetwork::resumeHostAvahi(); }
        } resume;
        const auto start = std::chrono::steady_clock::now();
        ending.end();
        const int status = app->exitStatus(30s);
        const auto took
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << ending.name << ": ended after " << took.count() << " ms" << std::endl;
        RecordProperty(std::string(ending.name) + "_ms", int(took.count()));
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, 10s);
        // The web view's helper processes notice the end a moment later.
        EXPECT_TRUE(waitFor([&] { return portIsFree(port); }, 5s))
            << run("ss -tanp | grep ':" + std::to_string(port) + " '");
        for (const auto& folder : staging)
            EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        app.reset();
    }
}

} // namespace

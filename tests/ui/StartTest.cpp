// The executable started as a user starts it, in the environment the session gives it: none
// of the settings the other window tests make for speed, so that the application makes its
// own choice of renderer for this machine.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::filesystem::path artifact(const std::string& name)
{
    std::filesystem::path dir = OSTRILO_TEST_ARTIFACTS;
    std::filesystem::create_directories(dir);
    return dir / name;
}

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

bool windowShown()
{
    return std::system("xdotool search --onlyvisible --name '^Ostrilo Manager$' >/dev/null 2>&1") == 0;
}

// The application, its standard output and error each in a file; ended by its PID.
class Application {
public:
    // Starts it in the test's environment without the variables named in `without`.
    Application(const std::filesystem::path& output, const std::filesystem::path& errors,
        const std::vector<std::string>& without)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> envp;
        for (char** entry = environ; *entry; ++entry) {
            const std::string variable = *entry;
            const auto name = variable.substr(0, variable.find('='));
            if (std::find(without.begin(), without.end(), name) == without.end())
                envp.push_back(*entry);
        }
        envp.push_back(nullptr);
        std::string exe = OSTRILO_MANAGER_EXE;
        char* argv[] = { exe.data(), nullptr };
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Application()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    bool started() const { return pid_ > 0; }
    // Ends it as a session does, and gives its exit status; -1 when it did not end in time.
    int end()
    {
        kill(pid_, SIGTERM);
        int status = 0;
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s))
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
};

// A normal start writes nothing on standard error: a warning there on every start (from the
// toolkit, the web engine or ourselves) teaches users to overlook the ones that matter.
TEST(Start, ANormalStartWritesNothingOnStandardError)
{
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs an X display";
    const auto output = artifact("start-output.txt"), errors = artifact("start-errors.txt");
    Application app(output, errors,
        { "GSK_RENDERER", "GDK_DEBUG", "WEBKIT_DISABLE_COMPOSITING_MODE", "GTK_THEME", "G_MESSAGES_DEBUG" });
    ASSERT_TRUE(app.started());

    // Shown, with the web view made and its first page asked for.
    ASSERT_TRUE(
        waitFor([&] { return contents(output).find("✅ Serving: assets/index.html") != std::string::npos; }, 30s))
        << contents(output) << contents(errors);
    ASSERT_TRUE(waitFor(windowShown, 10s));
    // Before a check that nothing came: a moment for a late line to arrive.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(contents(errors), "");

    EXPECT_EQ(app.end(), 0);
    EXPECT_EQ(contents(errors), "");
}

} // namespace

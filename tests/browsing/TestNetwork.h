#pragma once

// The private mDNS test network from the test's side (scripts/testnet/run-in-testnet.sh
// starts it and runs the test in its "host" namespace): which namespaces and addresses it
// has, a publisher of test services on the "device" side, and the host daemon's switch.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct TestNetwork {
    static std::string env(const char* name)
    {
        const char* value = std::getenv(name);
        return value ? value : "";
    }
    static bool available() { return !env("TESTNET_DIR").empty(); }
    static std::string deviceAddress() { return env("TESTNET_DEVICE_ADDR"); }
    static std::string deviceHostName() { return env("TESTNET_DEVICE_HOSTNAME"); }

    static void stopHostAvahi() { script("stop-avahi"); }
    // Each option is a line of the daemon's [server] section, e.g. "objects-per-client-max=3";
    // a start without options restores the network's own configuration.
    static void startHostAvahi(const std::vector<std::string>& options = {})
    {
        std::string command = "start-avahi";
        for (const auto& option : options)
            command += " '" + option + "'";
        script(command);
    }
    // Freezes the host's daemon (SIGSTOP): it keeps its bus name but answers nothing.
    static void pauseHostAvahi() { script("pause-avahi"); }
    static void resumeHostAvahi() { script("resume-avahi"); }

    // A side of the network: its namespace and its system bus.
    struct Side {
        std::string netns;
        std::string bus;
    };
    static Side deviceSide() { return { env("TESTNET_DEVICE_NS"), env("TESTNET_DEVICE_BUS") }; }
    // A second link from the host namespace to a "stranger" side with its own daemon, which the
    // host's daemon is told not to use (its allow-interfaces names the first link only). Made
    // on first use.
    static Side strangerSide()
    {
        const auto dir = env("TESTNET_DIR");
        if (access((dir + "/stranger/ready").c_str(), F_OK) != 0)
            script("add-stranger", false);
        return { readFile(dir + "/stranger/netns"), "unix:path=" + dir + "/stranger/system_bus_socket" };
    }
    static std::string strangerAddress() { return "203.0.113.2"; }

    // Moves the calling thread into a side's namespace: sockets it opens from then on belong
    // to that side (other threads are not affected).
    static void moveThisThreadTo(const Side& side)
    {
        Fd device(open(("/run/netns/" + side.netns).c_str(), O_RDONLY | O_CLOEXEC));
        if (device.fd < 0 || setns(device.fd, CLONE_NEWNET) != 0)
            throw std::runtime_error("cannot enter the namespace " + side.netns);
    }
    static void moveThisThreadToDeviceSide() { moveThisThreadTo(deviceSide()); }

private:
    struct Fd {
        explicit Fd(int f)
            : fd(f)
        {
        }
        ~Fd()
        {
            if (fd >= 0)
                close(fd);
        }
        int fd;
    };
    static std::string readFile(const std::string& path)
    {
        std::string text;
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            char chunk[256];
            while (auto n = std::fread(chunk, 1, sizeof chunk, file))
                text.append(chunk, n);
            std::fclose(file);
        }
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    static void script(const std::string& command, bool hostSide = true)
    {
        const auto space = command.find(' ');
        const auto verb = command.substr(0, space);
        const auto rest = space == std::string::npos ? std::string() : command.substr(space);
        std::string line(1, '\'');
        line
            += env("TESTNET_SCRIPT") + "' " + verb + " '" + env("TESTNET_DIR") + "'" + (hostSide ? " host" : "") + rest;
        if (std::system(line.c_str()) != 0)
            throw std::runtime_error("test network: " + verb + " failed");
    }
};

// Our own publisher program on the device side, one per test: what it published is
// withdrawn when it ends.
class DevicePublisher {
public:
    explicit DevicePublisher(const TestNetwork::Side& side = TestNetwork::deviceSide())
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        const std::string bus = "DBUS_SYSTEM_BUS_ADDRESS=" + side.bus;
        const std::string ns = side.netns;
        std::vector<std::string> args = { "ip", "netns", "exec", ns, "env", bus, AVAHI_TEST_PUBLISHER };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, "ip", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(toChild[0]);
        close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        if (rc != 0)
            throw std::runtime_error("cannot start the publisher");
        expect("", "ready");
    }
    ~DevicePublisher()
    {
        close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }
    DevicePublisher(const DevicePublisher&) = delete;
    DevicePublisher& operator=(const DevicePublisher&) = delete;

    void publish(const std::string& name, const std::string& type, int port, const std::vector<std::string>& txt)
    {
        expect("publish\t" + name + "\t" + type + "\t" + std::to_string(port) + joined(txt), "ok");
    }
    // The service on a host of its own, published with `address` (any address, a loopback one
    // too; several are separated by commas: "127.0.0.1,fe80::1").
    void publishAt(const std::string& name, const std::string& type, int port, const std::string& host,
        const std::string& address, const std::vector<std::string>& txt)
    {
        expect("publishat\t" + name + "\t" + type + "\t" + std::to_string(port) + "\t" + host + "\t" + address
                + joined(txt),
            "ok");
    }
    void setTxt(const std::string& name, const std::vector<std::string>& txt)
    {
        expect("settxt\t" + name + joined(txt), "ok");
    }
    void withdraw(const std::string& name) { expect("withdraw\t" + name, "ok"); }
    // `count` services named "<prefix> 0", "<prefix> 1", ...; withdrawn together as `prefix`.
    void publishMany(
        const std::string& prefix, const std::string& type, int port, int count, const std::vector<std::string>& txt)
    {
        expect("publishmany\t" + prefix + "\t" + type + "\t" + std::to_string(port) + "\t" + std::to_string(count)
                + joined(txt),
            "ok", std::chrono::seconds(90));
    }

private:
    static std::string joined(const std::vector<std::string>& fields)
    {
        std::string text;
        for (const auto& f : fields)
            text += "\t" + f;
        return text;
    }
    void expect(const std::string& command, const std::string& answer,
        std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        if (!command.empty()) {
            auto line = command + "\n";
            if (write(in_, line.data(), line.size()) != ssize_t(line.size()))
                throw std::runtime_error("publisher gone");
        }
        auto got = readLine(limit);
        if (got != answer)
            throw std::runtime_error("publisher: '" + command + "' answered '" + got + "'");
    }
    std::string readLine(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "(no answer)";
            pollfd p { out_, POLLIN, 0 };
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            char chunk[256];
            auto n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return "(publisher ended)";
            buffer_.append(chunk, std::size_t(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// A service name no earlier test used: a name reused within a second of its goodbye can
// come back from the daemon's cache.
inline std::string uniqueName(const std::string& base)
{
    static std::atomic<int> counter { 0 };
    return base + " " + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

} // namespace testsupport

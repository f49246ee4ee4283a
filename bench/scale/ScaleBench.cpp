// The application at scale, measured from outside: the real executable on the private mDNS
// network, COUNT devices announced at once on the device side, and
//   - when every device is listed (its "➕ Found device" lines), against `avahi-browse -r` on
//     the host side in the same run (the anchor: it resolves every instance through the same
//     daemon, as listing a device with its TXT record must), and against plain `avahi-browse`
//     (names only: the limit, since the daemon has every TXT record by then);
//   - when every name is read (its "✅ OCA device name" lines), and how long after its own
//     listing each name came;
//   - the main loop's longest stall, read as the latency of a page-file request sent every
//     20 ms to the application's HTTP server (each request is answered on the main thread),
//     while the devices arrive, while they are probed, and after an activation (another
//     window takes the focus and gives it back: discovery restarts);
//   - resident memory per device, from VmRSS with COUNT devices against VmRSS with none.
//
//   scale_bench APP DEVICES_PROGRAM COUNT [--heap]
//
// Runs in the host namespace of the test network (scripts/testnet/run-in-testnet.sh) with an
// X display and a window manager (bench/scale/run.sh sets both up). --heap adds glibc's own
// view of the heap (malloc_stats through gdb) at 0 and COUNT, and the RSS after a malloc_trim
// at the end (a trim at 0 would lower the baseline and so hide what the devices left behind).
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

double now()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Lines of a child's output, each stamped when it arrived.
class LineLog {
public:
    struct Line {
        double at;
        std::string text;
    };
    void add(std::string text)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back({ now(), std::move(text) });
        changed_.notify_all();
    }
    // Waits until `done` holds over the lines so far; false after `seconds`.
    bool waitFor(const std::function<bool(const std::vector<Line>&)>& done, double seconds)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done(lines_); });
    }
    std::vector<Line> snapshot()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Line> lines_;
};

// A child process with its standard output read line by line into a LineLog.
class Child {
public:
    Child(std::vector<std::string> args, const std::string& stderrFile, bool withInput = false)
    {
        int out[2], in[2] = { -1, -1 };
        if (pipe2(out, O_CLOEXEC) != 0 || (withInput && pipe2(in, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (withInput)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Its own process group: a signal reaches a wrapper and the program it runs.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int rc = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (withInput) {
            close(in[0]);
            input_ = in[1];
        }
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start " + args[0]);
        }
        reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    }
    ~Child()
    {
        closeInput();
        if (!waitExit(5.0)) {
            kill(-pid_, SIGTERM);
            if (!waitExit(5.0)) {
                kill(-pid_, SIGKILL);
                waitExit(5.0);
            }
        }
        reader_.join();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    LineLog& lines() { return lines_; }
    void send(const std::string& line)
    {
        const auto text = line + "\n";
        if (write(input_, text.data(), text.size()) != ssize_t(text.size()))
            throw std::runtime_error("child input closed");
    }
    void closeInput()
    {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }
    void terminate()
    {
        if (!exited_)
            kill(-pid_, SIGTERM);
    }
    bool waitExit(double seconds)
    {
        for (double end = now() + seconds; !exited_;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                exited_ = true;
            else if (now() > end)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    void readLines(int fd)
    {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            const auto n = read(fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buffer.append(chunk, std::size_t(n));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                lines_.add(buffer.substr(0, end));
                buffer.erase(0, end + 1);
            }
        }
        close(fd);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    bool exited_ = false;
    LineLog lines_;
    std::thread reader_;
};

// One GET on a fresh loopback connection; the body, or none on failure or after `limit`.
std::optional<std::string> httpGet(std::uint16_t port, const std::string& path, double limit)
{
    const double deadline = now() + limit;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> body;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request
            = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            std::string reply;
            char chunk[65536];
            for (;;) {
                const auto headerEnd = reply.find("\r\n\r\n");
                if (headerEnd != std::string::npos) {
                    auto header = reply.substr(0, headerEnd);
                    std::transform(header.begin(), header.end(), header.begin(), ::tolower);
                    const auto at = header.find("content-length:");
                    if (at != std::string::npos && reply.size() - headerEnd - 4 >= std::stoul(header.substr(at + 15))) {
                        body = reply.substr(headerEnd + 4);
                        break;
                    }
                }
                const int left = int((deadline - now()) * 1000);
                pollfd p { fd, POLLIN, 0 };
                if (left <= 0 || poll(&p, 1, left) <= 0)
                    break;
                const auto n = read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    if (headerEnd != std::string::npos)
                        body = reply.substr(headerEnd + 4);
                    break;
                }
                reply.append(chunk, std::size_t(n));
            }
        }
    }
    close(fd);
    return body;
}

// A page-file request every 20 ms; each one's start and end.
std::vector<std::string> split(const std::string& text, char by);

class Heartbeat {
public:
    struct Beat {
        double start, end;
        bool ok;
    };
    explicit Heartbeat(std::uint16_t port)
        : thread_([this, port] { run(port); })
    {
    }
    ~Heartbeat()
    {
        stop_ = true;
        thread_.join();
    }
    // The longest request that overlaps [from, to], in milliseconds.
    double longest(double from, double to)
    {
        std::lock_guard lock(mutex_);
        double worst = 0;
        for (const auto& b : beats_)
            if (b.start < to && b.end > from)
                worst = std::max(worst, b.end - b.start);
        return worst * 1000;
    }
    double median(double from, double to)
    {
        std::lock_guard lock(mutex_);
        std::vector<double> all;
        for (const auto& b : beats_)
            if (b.start >= from && b.end <= to)
                all.push_back(b.end - b.start);
        if (all.empty())
            return 0;
        std::nth_element(all.begin(), all.begin() + long(all.size() / 2), all.end());
        return all[all.size() / 2] * 1000;
    }
    void save(const std::string& file, double origin)
    {
        std::lock_guard lock(mutex_);
        std::ofstream out(file);
        for (const auto& b : beats_)
            out << std::fixed << b.start - origin << ',' << (b.end - b.start) * 1000 << ',' << b.ok << '\n';
    }
    std::size_t failures()
    {
        std::lock_guard lock(mutex_);
        return std::size_t(std::count_if(beats_.begin(), beats_.end(), [](auto& b) { return !b.ok; }));
    }

private:
    void run(std::uint16_t port)
    {
        // SCALE_HEARTBEAT_CPUS: the requests come from cores of their own, so that their own
        // wait for a core does not count as the application's stall.
        if (const auto cpus = env("SCALE_HEARTBEAT_CPUS"); !cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (const auto& part : split(cpus, ',')) {
                const auto dash = part.find('-');
                const int first = std::atoi(part.c_str());
                const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
                for (int cpu = first; cpu <= last; ++cpu)
                    CPU_SET(cpu, &set);
            }
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        double next = now();
        while (!stop_) {
            const double start = now();
            const bool ok = httpGet(port, "/index.html", 60).has_value();
            const double end = now();
            {
                std::lock_guard lock(mutex_);
                beats_.push_back({ start, end, ok });
            }
            next = std::max(next + 0.020, end);
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, next - now())));
        }
    }

    std::mutex mutex_;
    std::vector<Beat> beats_;
    std::atomic<bool> stop_ { false };
    std::thread thread_;
};

long statusKiB(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0)
            return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char chunk[4096];
        while (auto n = fread(chunk, 1, sizeof chunk, p))
            out.append(chunk, n);
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// avahi-browse -p writes a name's bytes outside [A-Za-z0-9_-] as \DDD.
std::string unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(text[i + 1]) && std::isdigit(text[i + 2])
            && std::isdigit(text[i + 3])) {
            out.push_back(char(std::stoi(text.substr(i + 1, 3))));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> fields;
    std::stringstream in(text);
    std::string field;
    while (std::getline(in, field, by))
        fields.push_back(field);
    return fields;
}

// The index i of "<prefix> <i>", or -1.
int indexAfter(const std::string& text, const std::string& prefix)
{
    if (text.rfind(prefix + " ", 0) != 0)
        return -1;
    const auto rest = text.substr(prefix.size() + 1);
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), ::isdigit))
        return -1;
    return std::stoi(rest);
}

// What the application's log says about the devices, from line `from` on.
struct Progress {
    std::map<int, double> listed; // instance index -> first "➕ Found device" line
    std::map<int, double> named; // instance index -> first correct "✅ OCA device name" line
    int wrongNames = 0;
    std::map<std::string, int> probeFailures; // failure text -> count
    std::set<int> gaveUp; // instances whose probe failed for good
    // Every instance has its name or has failed for good.
    bool settled(int count) const { return named.size() + gaveUp.size() >= std::size_t(count); }
};

Progress progressOf(
    const std::vector<LineLog::Line>& lines, std::size_t from, const std::string& instances, const std::string& names)
{
    static const std::string found = "➕ Found device: ";
    static const std::string nameLine = "✅ OCA device name: ";
    static const std::string failed = "⚠️ Probe attempt ";
    static const std::string gaveUp = "⚠️ Device name probe failed for ";
    Progress p;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const auto& text = lines[i].text;
        if (text.rfind(found, 0) == 0) {
            auto rest = text.substr(found.size());
            rest = rest.substr(0, rest.rfind(" ("));
            if (const int at = indexAfter(rest, instances); at >= 0)
                p.listed.emplace(at, lines[i].at);
        } else if (text.rfind(nameLine, 0) == 0) {
            const auto rest = text.substr(nameLine.size());
            const auto sep = rest.rfind(" for ");
            if (sep == std::string::npos)
                continue;
            const int device = indexAfter(rest.substr(0, sep), names);
            const int instance = indexAfter(rest.substr(sep + 5), instances);
            if (instance < 0)
                continue;
            if (device != instance)
                ++p.wrongNames;
            else
                p.named.emplace(instance, lines[i].at);
        } else if (text.rfind(gaveUp, 0) == 0) {
            const auto rest = text.substr(gaveUp.size());
            if (const int at = indexAfter(rest.substr(0, rest.rfind(" after ")), instances); at >= 0)
                p.gaveUp.insert(at);
        } else if (text.rfind(failed, 0) == 0) {
            const auto colon = text.find(": ", failed.size());
            if (colon != std::string::npos && text.find(instances + " ") != std::string::npos)
                ++p.probeFailures[text.substr(colon + 2)];
        }
    }
    return p;
}

std::size_t lineAfter(LineLog& log, double at, const std::string& start, double seconds)
{
    std::size_t index = 0;
    log.waitFor(
        [&](const auto& lines) {
            for (std::size_t i = 0; i < lines.size(); ++i)
                if (lines[i].at >= at && lines[i].text.rfind(start, 0) == 0) {
                    index = i + 1;
                    return true;
                }
            return false;
        },
        seconds);
    return index; // 0: not seen; else one past the line
}

struct Heap {
    long rssKiB = 0, anonKiB = 0, fileKiB = 0, shmemKiB = 0, inUseBytes = -1, systemBytes = -1, rssAfterTrimKiB = -1;
};

// glibc's own count of the heap, printed to the application's standard error by gdb calls.
Heap heapOf(pid_t pid, const std::string& stderrFile, bool deep, bool trim = false)
{
    Heap h;
    h.rssKiB = statusKiB(pid, "VmRSS");
    h.anonKiB = statusKiB(pid, "RssAnon");
    h.fileKiB = statusKiB(pid, "RssFile");
    h.shmemKiB = statusKiB(pid, "RssShmem");
    if (!deep)
        return h;
    std::ifstream before(stderrFile, std::ios::ate);
    const auto offset = before.tellg();
    commandOutput("gdb -p " + std::to_string(pid) + " -batch -nx -ex 'call (void)malloc_stats()'"
        + (trim ? " -ex 'call (int)malloc_trim(0)'" : "") + " >/dev/null 2>&1");
    if (trim)
        h.rssAfterTrimKiB = statusKiB(pid, "VmRSS");
    std::ifstream in(stderrFile);
    in.seekg(offset);
    std::string line;
    bool total = false;
    while (std::getline(in, line)) {
        if (line.find("Total (incl. mmap)") != std::string::npos)
            total = true;
        if (total && line.find("system bytes") != std::string::npos)
            h.systemBytes = std::atol(line.substr(line.find('=') + 1).c_str());
        if (total && line.find("in use bytes") != std::string::npos)
            h.inUseBytes = std::atol(line.substr(line.find('=') + 1).c_str());
    }
    return h;
}

// The application's mappings as /proc shows them, kept beside the figures: where resident
// memory grew (code and fonts first used, or the heap) is read from two of them.
void saveMappings(pid_t pid, const std::string& file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::ofstream out(file);
    out << in.rdbuf();
}

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

void report(const char* key, double value, const char* unit = "")
{
    std::printf("%-34s %10.3f %s\n", key, value, unit);
}

// The moment every instance "<instances> <i>" has been seen in avahi-browse -p lines, or 0.
double allBrowsed(const std::vector<LineLog::Line>& lines, const std::string& instances, int count)
{
    std::set<std::string> seen;
    for (const auto& l : lines) {
        const auto f = split(l.text, ';');
        if (f.size() >= 4 && f[0] == "+" && indexAfter(unescape(f[3]), instances) >= 0
            && seen.insert(unescape(f[3])).second && seen.size() == std::size_t(count))
            return l.at;
    }
    return 0;
}

// On a network that has settled: the devices announced `quiet` seconds before the application
// and avahi-browse start together; how long each takes to list them all.
int settledRun(const std::string& app, const std::string& devicesProgram, int count, double quiet,
    const std::string& work, const std::string& instances, const std::string& names)
{
    Child devices({ "ip", "netns", "exec", env("TESTNET_DEVICE_NS"), "env",
                      "DBUS_SYSTEM_BUS_ADDRESS=" + env("TESTNET_DEVICE_BUS"), devicesProgram, std::to_string(count),
                      instances, names },
        work + "/devices.stderr", true);
    if (!lineAfter(devices.lines(), 0, "ready", 30)) {
        std::fprintf(stderr, "scale: the device side did not start\n");
        return 1;
    }
    devices.send("go");
    if (!lineAfter(devices.lines(), 0, "established", 120)) {
        std::fprintf(stderr, "scale: the device side never established its instances\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(quiet));
    const std::string loadAtStart = loadAverage();
    const double started = now();
    Child browse({ "stdbuf", "-oL", "avahi-browse", "-p", "_oca._tcp" }, work + "/avahi-browse.stderr");
    std::vector<std::string> appCommand;
    for (const auto& word : split(env("SCALE_APP_PREFIX"), ' '))
        if (!word.empty())
            appCommand.push_back(word);
    appCommand.push_back(app);
    Child application(appCommand, work + "/app.stderr");
    auto& log = application.lines();
    log.waitFor(
        [&](const auto& lines) { return progressOf(lines, 0, instances, names).listed.size() >= std::size_t(count); },
        60);
    double browsed = 0;
    browse.lines().waitFor([&](const auto& lines) { return (browsed = allBrowsed(lines, instances, count)) > 0; }, 30);
    const auto progress = progressOf(log.snapshot(), 0, instances, names);
    double lastListed = 0;
    for (auto [i, at] : progress.listed)
        lastListed = std::max(lastListed, at);
    const std::size_t discoveryLine = lineAfter(log, 0, "✅ mDNS discovery started", 1);
    const double discoveryStarted = discoveryLine ? log.snapshot()[discoveryLine - 1].at : 0;
    std::printf("== settled network, %d devices announced %.0f s before; load average at start %s\n", count, quiet,
        loadAtStart.c_str());
    report("avahi-browse sees all after", browsed > 0 ? browsed - started : -1, "s");
    report("application started discovery after", discoveryStarted > 0 ? discoveryStarted - started : -1, "s");
    report(
        "application lists all after", progress.listed.size() == std::size_t(count) ? lastListed - started : -1, "s");
    report("... after discovery started",
        progress.listed.size() == std::size_t(count) && discoveryStarted > 0 ? lastListed - discoveryStarted : -1, "s");
    report("listed", double(progress.listed.size()));
    std::fflush(stdout);
    // The application's log stays beside the figures, its times counted from the start.
    std::ofstream saved(work + "/app.log");
    for (const auto& l : log.snapshot())
        saved << std::fixed << l.at - started << ' ' << l.text << '\n';
    application.terminate();
    browse.terminate();
    application.waitExit(5);
    devices.closeInput();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s APP DEVICES_PROGRAM COUNT [--heap]\n", argv[0]);
        return 2;
    }
    const std::string app = argv[1];
    const std::string devicesProgram = argv[2];
    const int count = std::atoi(argv[3]);
    const bool deepHeap = argc > 4 && std::string(argv[4]) == "--heap";
    const std::string work = env("SCALE_WORK_DIR").empty() ? "/tmp" : env("SCALE_WORK_DIR");
    const std::string tag = std::to_string(getpid());
    const std::string instances = "Bench" + tag + "x";
    const std::string names = "Scale Device";
    const double settle = 4.0;
    const double limit = 120.0;
    signal(SIGPIPE, SIG_IGN);
    // SCALE_SETTLED=SECONDS: only the settled-network figure, the devices announced that long before.
    if (const auto quiet = env("SCALE_SETTLED"); !quiet.empty())
        return settledRun(app, devicesProgram, count, std::atof(quiet.c_str()), work, instances, names);
    // The figures depend on what else the machine does: the load is printed beside them.
    const std::string loadAtStart = loadAverage();

    // The application, as `make run` starts it (SCALE_APP_PREFIX: a command to run it under,
    // such as a heap profiler; the memory figures are then the wrapper's).
    const std::string appErr = work + "/app.stderr";
    std::vector<std::string> appCommand;
    for (const auto& word : split(env("SCALE_APP_PREFIX"), ' '))
        if (!word.empty())
            appCommand.push_back(word);
    appCommand.push_back(app);
    Child application(appCommand, appErr);
    // The application's log stays beside the figures, also when a run ends early; its times
    // count from the moment the instances were announced.
    double origin = now();
    struct LogSaver {
        LineLog& log;
        std::string file;
        const double& origin;
        ~LogSaver()
        {
            std::ofstream out(file);
            for (const auto& l : log.snapshot())
                out << std::fixed << l.at - origin << ' ' << l.text << '\n';
        }
    } logSaver { application.lines(), work + "/app.log", origin };
    auto& log = application.lines();
    const std::string readyLine = "✅ Server ready at http://127.0.0.1:";
    std::uint16_t port = 0;
    log.waitFor(
        [&](const auto& lines) {
            for (const auto& l : lines)
                if (l.text.rfind(readyLine, 0) == 0)
                    port = std::uint16_t(std::atoi(l.text.c_str() + readyLine.size()));
            return port != 0;
        },
        30);
    if (port == 0) {
        std::fprintf(stderr, "scale: the application never served (see %s)\n", appErr.c_str());
        return 1;
    }
    if (!lineAfter(log, 0, "✅ mDNS discovery started", 30)) {
        std::fprintf(stderr, "scale: discovery never started\n");
        return 1;
    }
    Heartbeat heartbeat(port);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double idleFrom = now() - settle + 1;
    const Heap empty = heapOf(application.pid(), appErr, deepHeap);
    saveMappings(application.pid(), work + "/smaps-empty");
    // SCALE_HEAPTRACK=<output prefix>: heaptrack joins here, so what it finds still allocated
    // when the application ends is what the devices brought (minus what the page and the
    // idle loop churn anyway).
    std::unique_ptr<Child> profiler;
    if (const auto prefix = env("SCALE_HEAPTRACK"); !prefix.empty()) {
        profiler = std::make_unique<Child>(
            std::vector<std::string> { "heaptrack", "-o", prefix, "-p", std::to_string(application.pid()) },
            work + "/heaptrack.stderr");
        if (!lineAfter(profiler->lines(), 0, "injection finished", 120))
            std::fprintf(stderr, "scale: heaptrack did not join\n");
    }

    // avahi-browse on the host side, beside the application: resolving every instance, and
    // names only.
    Child resolving({ "stdbuf", "-oL", "avahi-browse", "-r", "-p", "_oca._tcp" }, work + "/avahi-browse-r.stderr");
    Child browse({ "stdbuf", "-oL", "avahi-browse", "-p", "_oca._tcp" }, work + "/avahi-browse.stderr");
    std::vector<std::string> devicesCommand { "ip", "netns", "exec", env("TESTNET_DEVICE_NS"), "env",
        "DBUS_SYSTEM_BUS_ADDRESS=" + env("TESTNET_DEVICE_BUS") };
    // SCALE_DEVICE_CPUS: the device side's own cores (run.sh moves its avahi-daemon there too).
    if (const auto cpus = env("SCALE_DEVICE_CPUS"); !cpus.empty())
        devicesCommand.insert(devicesCommand.end(), { "taskset", "-c", cpus });
    devicesCommand.insert(devicesCommand.end(), { devicesProgram, std::to_string(count), instances, names });
    Child devices(devicesCommand, work + "/devices.stderr", true);
    if (!lineAfter(devices.lines(), 0, "ready", 30)) {
        std::fprintf(stderr, "scale: the device side did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Figures count from the moment the daemon has announced the instances (the entry group
    // is established): before it, nobody can see them.
    const double committed = now();
    devices.send("go");
    const double idleTo = committed;
    lineAfter(devices.lines(), 0, "established", limit);
    double published = 0;
    for (const auto& l : devices.lines().snapshot())
        if (l.text.rfind("established ", 0) == 0)
            published = std::atof(l.text.c_str() + 12) * 1e-9;
    origin = published;
    if (published == 0) {
        std::fprintf(stderr, "scale: the device side never established its instances\n");
        return 1;
    }

    auto allListed
        = [&](const auto& lines) { return progressOf(lines, 0, instances, names).listed.size() >= std::size_t(count); };
    auto allNamed = [&](const auto& lines) { return progressOf(lines, 0, instances, names).settled(count); };
    log.waitFor(allListed, limit);
    const double listedWait = now();
    double browseAll = 0;
    browse.lines().waitFor([&](const auto& lines) { return (browseAll = allBrowsed(lines, instances, count)) > 0; },
        std::max(1.0, limit - (listedWait - published)));
    // The anchor has resolved what it resolves once every instance is resolved, or nothing
    // more has come for 5 s since it first answered ("Too many objects" fails the rest). A
    // daemon under load may not answer it at all for seconds after the application listed.
    std::map<std::string, double> resolvedAt;
    int resolveFailures = 0;
    const auto countFailures = [&] {
        int failures = 0;
        std::ifstream errors(work + "/avahi-browse-r.stderr");
        for (std::string line; std::getline(errors, line);)
            failures += line.find("Failed to resolve") != std::string::npos;
        return failures;
    };
    for (double lastNews = now();;) {
        const auto before = resolvedAt.size();
        const auto failedBefore = resolveFailures;
        for (const auto& l : resolving.lines().snapshot()) {
            const auto f = split(l.text, ';');
            if (f.size() >= 4 && f[0] == "=" && indexAfter(unescape(f[3]), instances) >= 0)
                resolvedAt.emplace(unescape(f[3]), l.at);
        }
        resolveFailures = countFailures();
        const bool answered = !resolvedAt.empty() || resolveFailures > 0;
        if (resolvedAt.size() != before || resolveFailures != failedBefore || !answered)
            lastNews = now();
        if (resolvedAt.size() >= std::size_t(count) || now() - lastNews > 5 || now() - published > limit)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    double resolveAll = 0;
    for (const auto& [name, at] : resolvedAt)
        resolveAll = std::max(resolveAll, at);
    log.waitFor(allNamed, limit);
    auto first = progressOf(log.snapshot(), 0, instances, names);
    double lastListed = published, lastNamed = published, worstNameWait = 0;
    int lateNames = 0;
    for (auto [i, at] : first.listed)
        lastListed = std::max(lastListed, at);
    for (auto [i, at] : first.named) {
        lastNamed = std::max(lastNamed, at);
        const double wait = at - first.listed[i];
        worstNameWait = std::max(worstNameWait, wait);
        lateNames += wait > 5.0;
    }
    // The list catches up with the last name after its line: probing lasts until the end
    // of the pause below.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double arrivalStall = heartbeat.longest(published, lastListed);
    const double probingStall = heartbeat.longest(lastListed, now());
    const Heap full = heapOf(application.pid(), appErr, false);
    saveMappings(application.pid(), work + "/smaps-full");
    std::size_t apiCount = 0;
    if (auto body = httpGet(port, "/api/devices", 30)) {
        try {
            apiCount = nlohmann::json::parse(*body).at("totalTCP").get<std::size_t>();
        } catch (...) {
        }
    }
    const Heap fullDeep = deepHeap ? heapOf(application.pid(), appErr, true, true) : full;

    // An activation: a window of another client takes the focus, then the application gets it back.
    double activated = 0, restartListed = 0, restartNamed = 0, restartStall = 0;
    std::size_t restartFrom = 0;
    const std::string window = commandOutput("xdotool search --onlyvisible --name '^Ostrilo Manager$' | head -1");
    if (!window.empty()) {
        const double before = now();
        Child thief({ "xmessage", "-geometry", "+0+0", "focus" }, work + "/xmessage.stderr");
        const bool away = lineAfter(log, before, "⏸️ App became inactive", 10) != 0;
        const double back = now();
        commandOutput("xdotool windowactivate " + window + " 2>/dev/null");
        const auto active = lineAfter(log, back, "▶️ App became active!", 10);
        if (away && active) {
            activated = log.snapshot()[active - 1].at;
            // Devices count again from the moment the list was cleared (or, without that
            // line, from the activation itself).
            restartFrom = lineAfter(log, activated, "🗑️ Cleared all discovered devices", 10);
            if (restartFrom == 0)
                restartFrom = active;
            log.waitFor(
                [&](const auto& lines) {
                    return progressOf(lines, restartFrom, instances, names).listed.size() >= std::size_t(count);
                },
                limit);
            log.waitFor(
                [&](const auto& lines) { return progressOf(lines, restartFrom, instances, names).settled(count); },
                limit);
            std::this_thread::sleep_for(std::chrono::duration<double>(settle));
            auto again = progressOf(log.snapshot(), restartFrom, instances, names);
            for (auto [i, at] : again.listed)
                restartListed = std::max(restartListed, at - activated);
            for (auto [i, at] : again.named)
                restartNamed = std::max(restartNamed, at - activated);
            restartStall = heartbeat.longest(activated, now());
            if (again.listed.size() < std::size_t(count) || again.named.size() < std::size_t(count))
                std::printf("after activation: %zu listed, %zu named, %zu failed for good of %d\n", again.listed.size(),
                    again.named.size(), again.gaveUp.size(), count);
            for (const auto& [text, n] : again.probeFailures)
                std::printf("after activation, probe attempts failed %5d times: %s\n", n, text.c_str());
        } else {
            std::printf("activation not seen (inactive seen: %s)\n", away ? "yes" : "no");
        }
        thief.terminate();
    } else {
        std::printf("activation skipped: no window found\n");
    }

    std::printf("== %d devices (instances \"%s <i>\"); load average at start %s, at end %s\n", count, instances.c_str(),
        loadAtStart.c_str(), loadAverage().c_str());
    report("entry group established after", published - committed, "s");
    report("published at (CLOCK_MONOTONIC)", published, "s");
    report("avahi-browse -r resolves what it resolves after", resolveAll > 0 ? resolveAll - published : -1, "s");
    report("avahi-browse -r resolved / failed", double(resolvedAt.size()), "");
    report("", resolveFailures);
    report("avahi-browse sees all after", browseAll > 0 ? browseAll - published : -1, "s");
    report("application lists all after", first.listed.size() == std::size_t(count) ? lastListed - published : -1, "s");
    report("application names all after", first.named.size() == std::size_t(count) ? lastNamed - published : -1, "s");
    report("listed / named", double(first.listed.size()), "");
    report("", double(first.named.size()), "");
    report("wrong names", first.wrongNames);
    report("longest wait listing -> name", worstNameWait, "s");
    report("names later than 5 s after listing", lateNames);
    report("probes failed for good", double(first.gaveUp.size()));
    report("page-file request, idle median", heartbeat.median(idleFrom, idleTo), "ms");
    report("longest stall while arriving", arrivalStall, "ms");
    report("longest stall while probing", probingStall, "ms");
    report("longest stall after activation", restartStall, "ms");
    report("activation: all listed again after", activated > 0 ? restartListed : -1, "s");
    report("activation: all named again after", activated > 0 ? restartNamed : -1, "s");
    report("heartbeat requests failed", double(heartbeat.failures()));
    report("/api/devices totalTCP", double(apiCount));
    report("VmRSS with 0 devices", double(empty.rssKiB), "KiB");
    report("VmRSS with all devices", double(full.rssKiB), "KiB");
    report("RssAnon with 0 / all devices", double(empty.anonKiB), "KiB");
    report("", double(full.anonKiB), "KiB");
    report("RssFile with 0 / all devices", double(empty.fileKiB), "KiB");
    report("", double(full.fileKiB), "KiB");
    report("RssShmem with 0 / all devices", double(empty.shmemKiB), "KiB");
    report("", double(full.shmemKiB), "KiB");
    const double perDevice = double(full.rssKiB - empty.rssKiB) / count;
    report("resident memory per device", perDevice, "KiB");
    if (deepHeap) {
        report("malloc in use, 0 devices", double(empty.inUseBytes) / 1024, "KiB");
        report("malloc in use, all devices", double(fullDeep.inUseBytes) / 1024, "KiB");
        report("malloc in use per device", double(fullDeep.inUseBytes - empty.inUseBytes) / 1024 / count, "KiB");
        report("malloc system bytes, 0 / all", double(empty.systemBytes) / 1024, "KiB");
        report("", double(fullDeep.systemBytes) / 1024, "KiB");
        report("VmRSS after malloc_trim, all devices", double(fullDeep.rssAfterTrimKiB), "KiB");
    }
    for (const auto& [text, n] : first.probeFailures)
        std::printf("probe attempts failed %5d times: %s\n", n, text.c_str());

    // What the devices saw, once they have withdrawn.
    devices.closeInput();
    if (const auto at = lineAfter(devices.lines(), 0, "connections ", 15))
        std::printf("device side: %s\n", devices.lines().snapshot()[at - 1].text.c_str());

    // One machine-readable line for the table.
    auto orMissing = [](bool ok, double v) { return ok ? v : -1.0; };
    std::printf("row,%d,%.3f,%.3f,%.3f,%.3f,%.1f,%.1f,%.1f,%.1f,%.1f,%d,%.3f,%.3f,%zu,%.3f,%zu,%d\n", count,
        orMissing(browseAll > 0, browseAll - published),
        orMissing(first.listed.size() == std::size_t(count), lastListed - published),
        orMissing(first.named.size() == std::size_t(count), lastNamed - published), worstNameWait, arrivalStall,
        probingStall, restartStall, perDevice, heartbeat.median(idleFrom, idleTo), lateNames,
        orMissing(activated > 0, restartListed), orMissing(activated > 0, restartNamed), first.named.size(),
        orMissing(resolveAll > 0, resolveAll - published), resolvedAt.size(), resolveFailures);
    std::fflush(stdout);

    application.terminate();
    browse.terminate();
    resolving.terminate();
    application.waitExit(5);
    if (profiler)
        profiler->waitExit(120); // heaptrack writes its findings once the application has gone
    heartbeat.save(work + "/heartbeat.csv", published);
    return 0;
}

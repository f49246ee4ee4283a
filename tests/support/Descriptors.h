#pragma once

// The sockets a process holds, found through /proc: which descriptors belong to a TCP port,
// and which socket (by inode) each descriptor of another process is; and the processes this
// one started.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct OwnSocket {
    int fd;
    ino_t inode;
    bool closeOnExec;
};

// The socket inode of a /proc/<pid>/fd entry's target ("socket:[<inode>]"), or 0.
inline ino_t socketInodeOfTarget(const std::string& target)
{
    if (!target.starts_with("socket:[") || !target.ends_with("]"))
        return 0;
    return ino_t(std::stoull(target.substr(8, target.size() - 9)));
}

// The socket inode a /proc/<pid>/fd entry points to, or 0.
inline ino_t socketInodeOf(const std::filesystem::path& entry)
{
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry, ec).string();
    return ec ? 0 : socketInodeOfTarget(target);
}

struct OpenDescriptor {
    int fd;
    std::string target; // what /proc/self/fd/<fd> points to
    bool closeOnExec;
};

// Every descriptor this process holds, read from /proc without touching one: another thread
// may be closing it meanwhile, which the thread sanitizer would report as a race.
inline std::vector<OpenDescriptor> openDescriptors()
{
    std::vector<OpenDescriptor> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(entry.path(), linkError).string();
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        bool closeOnExec = false;
        bool seen = false;
        for (std::string field; std::getline(info, field);) {
            if (field.starts_with("flags:")) {
                closeOnExec = (std::stoul(field.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
                seen = true;
            }
        }
        if (seen) // gone meanwhile otherwise (the listing's own descriptor, among others)
            found.push_back({ fd, std::move(target), closeOnExec });
    }
    return found;
}

// One line of /proc/net/tcp: the IPv4 TCP sockets of the network namespace, with the bytes
// each holds in its queues (to send: not yet acknowledged; received: not yet read).
struct TcpTableEntry {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    unsigned state = 0; // the kernel's TCP state, such as tcpCloseWait
    std::size_t sendQueue = 0;
    std::size_t receiveQueue = 0;
    ino_t inode = 0;
};

// The state of a socket whose peer has ended its sending side.
constexpr unsigned tcpCloseWait = 0x08;

inline std::vector<TcpTableEntry> tcpTable()
{
    auto portOf = [](const std::string& address) {
        const auto colon = address.find(':');
        return colon == std::string::npos ? std::uint16_t(0)
                                          : std::uint16_t(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    std::vector<TcpTableEntry> entries;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        // "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode"
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto colon = queues.find(':');
        if (colon == std::string::npos)
            continue;
        entries.push_back({ portOf(local), portOf(remote), unsigned(std::stoul(state, nullptr, 16)),
            std::stoul(queues.substr(0, colon), nullptr, 16), std::stoul(queues.substr(colon + 1), nullptr, 16),
            ino_t(std::stoull(inode)) });
    }
    return entries;
}

// This process's IPv4 TCP sockets whose own address (`peer` false) or peer's address
// (`peer` true) has `port`, read from /proc as above.
inline std::vector<OwnSocket> ownSocketsOfPort(std::uint16_t port, bool peer = false)
{
    std::set<ino_t> ofPort;
    for (const auto& entry : tcpTable())
        if ((peer ? entry.remotePort : entry.localPort) == port)
            ofPort.insert(entry.inode);
    std::vector<OwnSocket> found;
    for (const auto& open : openDescriptors()) {
        const auto inode = socketInodeOfTarget(open.target);
        if (inode != 0 && ofPort.contains(inode))
            found.push_back({ open.fd, inode, open.closeOnExec });
    }
    return found;
}

// The inodes of every socket that process `pid` holds (empty when it cannot be read).
inline std::set<ino_t> socketInodesOf(int pid)
{
    std::set<ino_t> inodes;
    std::error_code ec;
    const auto folder = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (const auto inode = socketInodeOf(entry.path()))
            inodes.insert(inode);
    }
    return inodes;
}

// Every process started by this one, directly or further down (the web view's processes,
// the sandbox's helpers), with its program's name.
inline std::map<int, std::string> descendantProcesses()
{
    std::map<int, std::vector<int>> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    std::map<int, std::string> found;
    std::vector<int> pending { int(::getpid()) };
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        for (int child : children[pid]) {
            std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
            std::string program;
            std::getline(cmdline, program, '\0');
            found[child] = std::filesystem::path(program).filename().string();
            pending.push_back(child);
        }
    }
    return found;
}

} // namespace testsupport

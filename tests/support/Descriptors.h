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

// The socket inode a /proc/<pid>/fd entry points to, or 0.
inline ino_t socketInodeOf(const std::filesystem::path& entry)
{
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry, ec).string();
    if (ec || !target.starts_with("socket:[") || !target.ends_with("]"))
        return 0;
    return ino_t(std::stoull(target.substr(8, target.size() - 9)));
}

// This process's IPv4 TCP sockets whose own address (`peer` false) or peer's address
// (`peer` true) has `port`. Everything is read from /proc, and no descriptor is touched:
// another thread may be closing one meanwhile, which the thread sanitizer would report as a
// race on the descriptor.
inline std::vector<OwnSocket> ownSocketsOfPort(std::uint16_t port, bool peer = false)
{
    // /proc/net/tcp: "sl local_address rem_address st ... uid timeout inode", addresses as
    // hex "ADDR:PORT".
    std::set<ino_t> ofPort;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto& address = peer ? remote : local;
        const auto colon = address.find(':');
        if (colon != std::string::npos && std::stoul(address.substr(colon + 1), nullptr, 16) == port)
            ofPort.insert(ino_t(std::stoull(inode)));
    }
    std::vector<OwnSocket> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        const auto inode = socketInodeOf(entry.path());
        if (inode == 0 || !ofPort.contains(inode))
            continue;
        // /proc/self/fdinfo/<fd>: "flags:" in octal, with O_CLOEXEC among them.
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        bool closeOnExec = false;
        for (std::string field; std::getline(info, field);) {
            if (field.starts_with("flags:"))
                closeOnExec = (std::stoul(field.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
        }
        found.push_back({ fd, inode, closeOnExec });
    }
    return found;
}

struct OpenDescriptor {
    int fd;
    std::string target; // what /proc/self/fd/<fd> points to
    bool closeOnExec;
};

// Every descriptor this process holds, read from /proc as above.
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

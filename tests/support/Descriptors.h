#pragma once

// The sockets a process holds, found through /proc: which descriptors belong to a TCP port,
// and which socket (by inode) each descriptor of another process is.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

struct OwnSocket {
    int fd;
    ino_t inode;
    bool closeOnExec;
};

// This process's IPv4 TCP sockets whose own address (`peer` false) or peer's address
// (`peer` true) has `port`.
inline std::vector<OwnSocket> ownSocketsOfPort(std::uint16_t port, bool peer = false)
{
    std::vector<OwnSocket> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        struct stat info { };
        if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_in address {};
        socklen_t length = sizeof address;
        const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                             : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        if (got != 0 || address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        found.push_back({ fd, info.st_ino, flags >= 0 && (flags & FD_CLOEXEC) != 0 });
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
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (!ec && target.starts_with("socket:[") && target.ends_with("]"))
            inodes.insert(ino_t(std::stoull(target.substr(8, target.size() - 9))));
    }
    return inodes;
}

} // namespace testsupport

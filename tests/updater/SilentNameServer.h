#pragma once

// A name server that takes every query and answers none, on 127.0.0.1:53: where the private
// resolver of scripts/with-silent-resolver.sh sends each host lookup of the tests it runs.
// A lookup then waits as one does when the network's name server does not answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport {

class SilentNameServer {
public:
    SilentNameServer()
    {
        if (!resolverAsksLoopback())
            return;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~SilentNameServer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Whether the lookups of this process come here.
    bool available() const { return fd_ >= 0; }

    // Whether a query has come since the last call; it is read and left unanswered.
    bool queryArrived()
    {
        pollfd entry { fd_, POLLIN, 0 };
        if (fd_ < 0 || ::poll(&entry, 1, 0) != 1)
            return false;
        char packet[512];
        return ::recv(fd_, packet, sizeof packet, 0) > 0;
    }

private:
    static bool resolverAsksLoopback()
    {
        std::ifstream conf("/etc/resolv.conf");
        for (std::string line; std::getline(conf, line);)
            if (line.starts_with("nameserver"))
                return line == "nameserver 127.0.0.1";
        return false;
    }

    int fd_ = -1;
};

} // namespace testsupport

// Many clients that each open a connection and send half a request header, then wait: the
// load a server must bear without letting anyone else wait. A process of its own, so that
// its sockets do not count against the server's open-file limit.
//
//   http_slow_clients <port> <count>
//
// Prints "ready <connected>" once every connection is open and its bytes are sent, then
// holds them until standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <count>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    // The parent lowered its own limit; this process needs more than that.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const std::string half = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nUser-Ag";
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sockets;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::send(fd, half.data(), half.size(), MSG_NOSIGNAL) != ssize_t(half.size())) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
    }
    std::printf("ready %zu\n", sockets.size());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    for (int fd : sockets)
        ::close(fd);
    return 0;
}

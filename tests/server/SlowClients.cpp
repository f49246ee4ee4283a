// Many clients that each open a connection and send half a request header ("header"), a
// whole header and then a body one byte a second ("body"), or a long pipeline of requests
// whose answers they never read ("pipeline"): the load a server must bear without letting
// anyone else wait. A process of its own, so that its sockets do not count against the
// server's open-file limit.
//
//   http_slow_clients <port> <count> header|body|pipeline
//
// Prints "ready <connected>" once every connection is open and its first bytes are sent,
// then holds them until standard input closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// As many requests as a client of the pipeline sends one after another.
constexpr int pipelined = 3000;

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 4 ? argv[3] : "";
    if (mode != "header" && mode != "body" && mode != "pipeline") {
        std::fprintf(stderr, "usage: %s <port> <count> header|body|pipeline\n", argv[0]);
        return 2;
    }
    const bool trickleBody = mode == "body";
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    // The parent lowered its own limit; this process needs more than that.
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // A body the server would take whole, were it ever sent.
    std::string half = trickleBody ? "POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 8000\r\n\r\nb"
                                   : "GET /index.html HTTP/1.1\r\n" + host + "User-Ag";
    if (mode == "pipeline") {
        half.clear();
        for (int i = 0; i < pipelined; ++i)
            half += "GET /index.html HTTP/1.1\r\n" + host + "\r\n";
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sockets;
    // How much of `half` each connection has sent: a pipeline goes out as the server takes it.
    std::vector<std::size_t> sent;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        // A reader that never reads shows as one at once when its window is small, not only
        // once the kernel's buffers on both sides are full.
        if (mode == "pipeline") {
            const int window = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            continue;
        }
        const auto n = ::send(fd, half.data(), half.size(), MSG_NOSIGNAL | (mode == "pipeline" ? MSG_DONTWAIT : 0));
        if (n <= 0 || (mode != "pipeline" && n != ssize_t(half.size()))) {
            ::close(fd);
            continue;
        }
        sockets.push_back(fd);
        sent.push_back(std::size_t(n));
    }
    std::printf("ready %zu\n", sockets.size());
    std::fflush(stdout);
    char byte;
    for (;;) {
        pollfd input { STDIN_FILENO, POLLIN, 0 };
        const int ready = ::poll(&input, 1, mode == "pipeline" ? 100 : 1000);
        if (ready > 0 && ::read(STDIN_FILENO, &byte, 1) <= 0)
            break;
        if (ready == 0 && trickleBody)
            for (int fd : sockets)
                ::send(fd, "b", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (ready == 0 && mode == "pipeline")
            for (std::size_t i = 0; i < sockets.size(); ++i)
                if (sent[i] < half.size())
                    if (auto n
                        = ::send(sockets[i], half.data() + sent[i], half.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
                        n > 0)
                        sent[i] += std::size_t(n);
    }
    for (int fd : sockets)
        ::close(fd);
    return 0;
}

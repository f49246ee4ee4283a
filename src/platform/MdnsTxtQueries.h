#pragma once

#include "platform/MdnsMessage.h"

#include <avahi-common/address.h>
#include <avahi-common/watch.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

namespace platform {

// TXT records asked of the devices themselves, once each, over the network. While a thousand
// devices announce themselves at once, avahi-daemon takes in their packets before it answers
// any request of its clients, and every record browser is such a request: asked this way, a
// device's own responder answers within milliseconds. The answer only comes sooner; following
// the record stays the daemon's work.
//
// The questions go out from a port of their own, to the mDNS group on one interface, so the
// answer comes back to that port alone (a one-shot query). Only an answer from port 5353 to a
// question still waiting, for the very name asked, is taken; anything else that arrives is
// dropped. Everything runs on the thread of the poll it is given; it is made, used and freed
// there (or once that thread has ended).
class MdnsTxtQueries {
public:
    using Answered = std::function<void(std::span<const std::uint8_t> rdata)>;

    explicit MdnsTxtQueries(const AvahiPoll* poll, std::chrono::milliseconds patience = std::chrono::seconds(3));
    ~MdnsTxtQueries();
    MdnsTxtQueries(const MdnsTxtQueries&) = delete;
    MdnsTxtQueries& operator=(const MdnsTxtQueries&) = delete;

    // Sends the question once, on the interface and IP protocol given; `answered` hears the
    // first answer that comes within the patience, and nothing otherwise. False when the
    // question could not be sent.
    bool ask(AvahiIfIndex interface, AvahiProtocol protocol, const DnsName& name, Answered answered);

private:
    struct Socket {
        int fd = -1;
        AvahiWatch* watch = nullptr;
    };
    struct Question {
        DnsName name;
        Answered answered;
        std::chrono::steady_clock::time_point until;
    };

    Socket* socketFor(AvahiProtocol protocol);
    bool open(Socket& socket, int family);
    static void onReadable(AvahiWatch* watch, int fd, AvahiWatchEvent event, void* self);
    void receive(int fd);
    static void onSweep(AvahiTimeout* timeout, void* self);
    void dropExpired();

    const AvahiPoll* poll_;
    std::chrono::milliseconds patience_;
    Socket v4_;
    Socket v6_;
    std::map<std::uint16_t, Question> waiting_; // by question id
    AvahiTimeout* sweep_ = nullptr; // drops the questions whose patience is over
    bool sweepArmed_ = false;
    std::uint16_t nextId_;
};

} // namespace platform

// Publishes test services through the Avahi daemon of the bus it is started on, driven by
// tab-separated commands on standard input, one answer line per command on standard output:
//
//   publish<TAB>NAME<TAB>TYPE<TAB>PORT[<TAB>KEY=VALUE...]   -> "ok" once established, or "error TEXT"
//   settxt<TAB>NAME[<TAB>KEY=VALUE...]                     -> "ok" (the TXT record changed in place)
//   withdraw<TAB>NAME                                      -> "ok" (goodbye sent)
//   publishat<TAB>NAME<TAB>TYPE<TAB>PORT<TAB>HOST<TAB>ADDRESS[,ADDRESS...][<TAB>KEY=VALUE...]
//       the service on host HOST (e.g. "elsewhere.local"), published here with each ADDRESS
//   publishmany<TAB>PREFIX<TAB>TYPE<TAB>PORT<TAB>COUNT[<TAB>KEY=VALUE...]
//       COUNT services "PREFIX 0" ... in one entry group (withdrawn as PREFIX) -> "ok" once established
//
// avahi-publish cannot change a TXT record in place; this can. It ends at end of input,
// withdrawing everything it published.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One entry group and the last state Avahi reported for it; `type` is kept for settxt, which must
// name it again.
struct Service {
    AvahiEntryGroup* group = nullptr;
    std::string type;
    // Stays UNCOMMITED until onGroup reports a new state.
    int state = AVAHI_ENTRY_GROUP_UNCOMMITED;
};

struct Publisher {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Keyed by service name, or by PREFIX for publishmany.
    std::map<std::string, Service> services;
};

// Splits on tabs with empty fields kept between them; "withdraw\tA" gives { "withdraw", "A" }.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

struct StringListDeleter {
    void operator()(AvahiStringList* list) const { avahi_string_list_free(list); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListDeleter>;

// Each field from `first` on becomes one TXT string as written; with none the list is null, an
// empty TXT record.
StringList txtFrom(const std::vector<std::string>& fields, std::size_t first)
{
    AvahiStringList* list = nullptr;
    for (auto i = first; i < fields.size(); ++i)
        list = avahi_string_list_add(list, fields[i].c_str());
    return StringList(list);
}

// Runs on the poll thread holding its lock; main reads `state` only under that lock.
void onGroup(AvahiEntryGroup* group, AvahiEntryGroupState state, void* data)
{
    auto* publisher = static_cast<Publisher*>(data);
    for (auto& [name, service] : publisher->services) {
        if (service.group == group)
            service.state = state;
    }
}

// One entry group, kept as `key`, filled by `add` (an Avahi result code) and committed.
std::string publishGroup(
    Publisher& p, const std::string& key, const std::string& type, const std::function<int(AvahiEntryGroup*)>& add)
{
    // A second publish under the same key is refused, whatever its type.
    if (p.services.contains(key))
        return "error already published";
    AvahiEntryGroup* group = avahi_entry_group_new(p.client, onGroup, &p);
    if (!group)
        return std::string("error ") + avahi_strerror(avahi_client_errno(p.client));
    // Recorded before committing so onGroup can find it by pointer once state changes start.
    p.services[key] = Service { group, type, AVAHI_ENTRY_GROUP_UNCOMMITED };
    int rc = add(group);
    if (rc >= 0)
        rc = avahi_entry_group_commit(group);
    // Any failure in adding or committing frees the group and forgets the key, so the same key can
    // be tried again.
    if (rc < 0) {
        avahi_entry_group_free(group);
        p.services.erase(key);
        return std::string("error ") + avahi_strerror(rc);
    }
    // An empty answer tells main to wait for the group to be established.
    return {};
}

// The port is truncated to 16 bits: "65536" gives 0; a null host means this machine's own host
// name.
int addService(AvahiEntryGroup* group, const std::string& name, const std::string& type, const std::string& port,
    const char* host, AvahiStringList* txt)
{
    return avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        name.c_str(), type.c_str(), nullptr, host, uint16_t(std::stoi(port)), txt);
}

// The name serves both as key and as the published service name.
std::string publish(Publisher& p, const std::vector<std::string>& f)
{
    if (f.size() < 4)
        return "error usage";
    auto txt = txtFrom(f, 4);
    return publishGroup(
        p, f[1], f[2], [&](AvahiEntryGroup* group) { return addService(group, f[1], f[2], f[3], nullptr, txt.get()); });
}

// Every address is parsed before any group is made, so one bad address answers without publishing
// anything.
std::string publishAt(Publisher& p, const std::vector<std::string>& f)
{
    if (f.size() < 6)
        return "error usage";
    std::vector<AvahiAddress> addresses;
    std::stringstream list(f[5]);
    for (std::string text; std::getline(list, text, ',');) {
        AvahiAddress address;
        if (!avahi_address_parse(text.c_str(), AVAHI_PROTO_UNSPEC, &address))
            return "error bad address";
        addresses.push_back(address);
    }
    auto txt = txtFrom(f, 6);
    return publishGroup(p, f[1], f[2], [&](AvahiEntryGroup* group) {
        int rc = 0;
        // Each address becomes a record for host f[4] with no reverse-lookup record, then the
        // service points at that host.
        for (std::size_t i = 0; rc >= 0 && i < addresses.size(); ++i)
            rc = avahi_entry_group_add_address(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE, f[4].c_str(), &addresses[i]);
        // The service is added only when every address was.
        return rc < 0 ? rc : addService(group, f[1], f[2], f[3], f[4].c_str(), txt.get());
    });
}

// For prefix "Amp" and count 3 this publishes "Amp 0", "Amp 1" and "Amp 2" with the same TXT
// record, all withdrawn together under "Amp".
std::string publishMany(Publisher& p, const std::vector<std::string>& f)
{
    if (f.size() < 5)
        return "error usage";
    auto txt = txtFrom(f, 5);
    return publishGroup(p, f[1], f[2], [&](AvahiEntryGroup* group) {
        int rc = 0;
        const int count = std::stoi(f[4]);
        for (int i = 0; rc >= 0 && i < count; ++i)
            rc = addService(group, f[1] + " " + std::to_string(i), f[2], f[3], nullptr, txt.get());
        return rc;
    });
}

std::string setTxt(Publisher& p, const std::vector<std::string>& f)
{
    if (f.size() < 2 || !p.services.contains(f[1]))
        return "error not published";
    auto& service = p.services[f[1]];
    auto txt = txtFrom(f, 2);
    // Changes the TXT record inside the existing group, with no new commit and no new name probe.
    int rc = avahi_entry_group_update_service_txt_strlst(service.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
        AvahiPublishFlags(0), f[1].c_str(), service.type.c_str(), nullptr, txt.get());
    return rc < 0 ? std::string("error ") + avahi_strerror(rc) : "ok";
}

std::string withdraw(Publisher& p, const std::vector<std::string>& f)
{
    if (f.size() < 2 || !p.services.contains(f[1]))
        return "error not published";
    // Freeing the group withdraws every record in it.
    avahi_entry_group_free(p.services[f[1]].group);
    p.services.erase(f[1]);
    return "ok";
}

} // namespace

int main()
{
    Publisher p;
    p.poll = avahi_threaded_poll_new();
    int error = 0;
    // Uses the threaded poll's loop; no client state callback is set.
    p.client = avahi_client_new(avahi_threaded_poll_get(p.poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!p.client) {
        std::cout << "error " << avahi_strerror(error) << std::endl;
        return 1;
    }
    // From here every call into Avahi must hold the poll lock, since the poll thread runs
    // concurrently.
    avahi_threaded_poll_start(p.poll);
    // Tells the driving process it may start sending commands.
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        auto fields = split(line);
        // Blank lines get no answer line.
        if (fields.empty())
            continue;
        std::string answer;
        avahi_threaded_poll_lock(p.poll);
        if (fields[0] == "publish")
            answer = publish(p, fields);
        else if (fields[0] == "publishat")
            answer = publishAt(p, fields);
        else if (fields[0] == "publishmany")
            answer = publishMany(p, fields);
        else if (fields[0] == "settxt")
            answer = setTxt(p, fields);
        else if (fields[0] == "withdraw")
            answer = withdraw(p, fields);
        else
            answer = "error unknown command";
        avahi_threaded_poll_unlock(p.poll);

        // publish: wait (bounded) for the daemon to settle the name
        for (int i = 0; answer.empty() && i < 3000; ++i) {
            avahi_threaded_poll_lock(p.poll);
            // fields[1] is the key publishGroup used for every publish variant.
            int state = p.services[fields[1]].state;
            avahi_threaded_poll_unlock(p.poll);
            if (state == AVAHI_ENTRY_GROUP_ESTABLISHED)
                answer = "ok";
            else if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE)
                answer = "error name not established";
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (answer.empty())
            answer = "error not established in time";
        // std::endl flushes, so the reading process sees each answer at once.
        std::cout << answer << std::endl;
    }

    // At end of input the poll thread is stopped before the client is freed.
    avahi_threaded_poll_stop(p.poll);
    avahi_client_free(p.client); // frees every entry group: goodbyes go out
    avahi_threaded_poll_free(p.poll);
    return 0;
}

/*
 * Downloads an update feed over HTTP(S) with libcurl, following redirects itself, one request at a
 * time. FeedClient::download makes one Hop per address. The Hop parses the URL and looks up the
 * host through lookUpHost unless the host is written as an address, then puts the result in
 * libcurl's cache and sets up an easy handle whose body goes into a bounded Transfer. Each Hop is
 * added to the client's shared multi handle and polled until it ends or the abandon flag is seen.
 * The loop then returns the body of a 2xx answer, or checks the redirect target and starts the
 * next Hop under the same deadline.
 */
#include "updater/FeedDownload.h"

#include "updater/HostLookup.h"
#include "updater/UpdateError.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace updater {

namespace {

using namespace std::chrono_literals;

// Counts redirects followed after the first request: hops run with redirects 0 to 5, so at most
// six requests are made, and a redirect answer to the sixth throws.
constexpr int maximumRedirects = 5;
// How often a running transfer looks at its abandon flag.
constexpr int abandonCheckMilliseconds = 50;

// A failed initialisation stays in the static, so every later call throws again without retrying
// curl_global_init.
void ensureCurlInitialised()
{
    // libcurl wants one global initialisation before any handle; the function-local static
    // makes it happen exactly once, from whichever thread checks first.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised)
        throw UpdateError("Could not download the update feed: libcurl failed to initialise");
}

// Deleters that let unique_ptr free each libcurl object with the libcurl function that matches it.
struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Returns an empty pointer whenever libcurl cannot give the part, so callers test the pointer
// instead of an error code.
CurlText urlPart(CURLU* url, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return CurlText();
    return CurlText(text);
}

struct ParsedURL {
    std::string scheme, host, port;
};

std::optional<ParsedURL> parseURL(const std::string& url)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    auto host = urlPart(parsed.get(), CURLUPART_HOST);
    auto port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || std::string_view(host.get()).empty())
        return std::nullopt;
    return ParsedURL { scheme.get(), host.get(), port.get() };
}

bool isLoopbackHost(std::string_view host)
{
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

// An address written out in the URL: libcurl takes it as it stands, without a lookup.
bool isAddressLiteral(std::string_view host)
{
    // Strips the brackets an IPv6 host carries in a URL, so "[::1]" becomes "::1" before
    // inet_pton.
    std::string bare(host.starts_with('[') && host.ends_with(']') ? host.substr(1, host.size() - 2) : host);
    // in6_addr is large enough for either family, so one buffer serves both tries.
    in6_addr address {};
    return inet_pton(AF_INET, bare.c_str(), &address) == 1 || inet_pton(AF_INET6, bare.c_str(), &address) == 1;
}

// The descriptors open now, by number, each with what it points to.
std::map<int, std::string> openDescriptors()
{
    // Errors are swallowed: an unreadable /proc/self/fd gives an empty map, and a link that cannot
    // be read maps to an empty text.
    std::map<int, std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto name = entry.path().filename().string();
        // Skips any entry whose name is not all digits, so std::stoi only ever sees a number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        found[std::stoi(name)] = std::filesystem::read_symlink(entry.path(), linkError).string();
    }
    return found;
}

// Marks the sockets that appeared since `before` close-on-exec.
void markNewSocketsCloseOnExec(const std::map<int, std::string>& before)
{
    for (const auto& [fd, target] : openDescriptors()) {
        const auto old = before.find(fd);
        // A descriptor is new when its number was absent before or now points elsewhere; a reused
        // number for another socket shows a different "socket:[inode]" text. Only socket targets
        // are touched, so files and pipes keep their flags.
        if ((old != before.end() && old->second == target) || !target.starts_with("socket:"))
            continue;
        // Reads the flags first so that setting FD_CLOEXEC keeps any other flag; a descriptor
        // closed since the scan makes F_GETFD fail and is skipped.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// The state one hop shares with its libcurl callbacks through their user pointers.
struct Transfer {
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    bool lookupAllowed = false;
};

// Accepts a chunk only if the whole body stays within maxBytes. With a cap of 1048576 and 1048000
// bytes held, a 1000-byte chunk is refused whole and tooLarge is set, so download reports the size
// limit instead of a bare write error.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    auto bytes = size * count;
    if (transfer.body.size() + bytes > transfer.maxBytes) {
        transfer.tooLarge = true;
        return 0; // makes libcurl stop with a write error
    }
    transfer.body.append(data, bytes);
    return bytes;
}

// libcurl opens its sockets without close-on-exec; a child process started meanwhile (the
// web view's) would inherit the connection.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address)
{
    // SOCK_CLOEXEC makes the flag part of the socket's creation, leaving no moment in which it is
    // unset; a failed socket() returns -1, which libcurl reads as CURL_SOCKET_BAD.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Our own lookup has put the host's addresses in libcurl's cache; a lookup of libcurl's own
// (a redirect we did not look up) is refused. An address literal needs none: libcurl reads it
// where it stands.
int refuseOwnLookup(void*, void*, void* user)
{
    // A non-zero return makes libcurl abort the transfer; lookupAllowed is true only for address
    // literals.
    return static_cast<const Transfer*>(user)->lookupAllowed ? 0 : 1;
}

// Turns any rejected option into an UpdateError, so the Hop constructor stops instead of running
// with a setting missing.
template <typename T> void setOption(CURL* easy, CURLoption option, T value)
{
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw UpdateError("Could not download the update feed: libcurl rejected an option");
}

std::string tooLargeText(const FeedLimits& limits)
{
    return "The update feed is larger than " + std::to_string(limits.maxBytes) + " bytes";
}

// "host:port:address,address" for libcurl's cache; IPv6 addresses in brackets.
CurlList resolvedEntry(const ParsedURL& url, const std::vector<std::string>& addresses)
{
    std::string entry = url.host + ":" + url.port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const bool v6 = addresses[i].find(':') != std::string::npos;
        entry += (i ? "," : "") + (v6 ? "[" + addresses[i] + "]" : addresses[i]);
    }
    // libcurl does not copy this list, so Hop keeps it in resolved_ for as long as the easy handle
    // may use it.
    return CurlList(curl_slist_append(nullptr, entry.c_str()));
}

// One request, without following a redirect.
class Hop {
public:
    // Does all setup before the hop runs: it checks the URL, looks up the host and sets every
    // option. Any failure throws while the multi handle is still untouched, because the handle is
    // added only in run.
    Hop(CURLM* multi, const std::string& url, std::chrono::steady_clock::time_point deadline, const FeedLimits& limits,
        const std::atomic<bool>& abandon)
        : multi_(multi)
        , easy_(curl_easy_init())
    {
        // Taken before the lookup, so the lookup waits until the earlier of the overall deadline
        // and this hop's connect time-out: with 30 s left and a 10 s connect time-out, it gets 10
        // s.
        const auto startedAt = std::chrono::steady_clock::now();
        if (!easy_)
            throw UpdateError("Could not download the update feed: libcurl failed to start");
        auto parsed = parseURL(url);
        if (!parsed)
            throw UpdateError("The update feed address is not a valid URL");
        transfer_.maxBytes = limits.maxBytes;
        // An address literal needs no lookup and no cache entry, so it is the only case in which
        // libcurl's resolver-start callback lets a resolve proceed.
        transfer_.lookupAllowed = isAddressLiteral(parsed->host);
        if (!transfer_.lookupAllowed)
            resolved_ = resolvedEntry(
                *parsed, lookUpHost(parsed->host, std::min(deadline, startedAt + limits.connectTimeout), abandon));
        // Runs after the lookup, so the time-out derived from the deadline leaves out the time the
        // lookup already used.
        configure(url, deadline, limits);
    }
    // Members are destroyed after this body, so the handle leaves the multi handle while easy_ is
    // still alive; a hop that never ran was never added.
    ~Hop()
    {
        if (added_)
            curl_multi_remove_handle(multi_, easy_.get());
    }
    Hop(const Hop&) = delete;
    Hop& operator=(const Hop&) = delete;

    // Polls at most abandonCheckMilliseconds at a time, so the abandon flag is seen within about
    // 50 ms even while the network is silent.
    CURLcode run(const std::atomic<bool>& abandon)
    {
        if (curl_multi_add_handle(multi_, easy_.get()) != CURLM_OK)
            throw UpdateError("Could not download the update feed: libcurl failed to start");
        added_ = true;
        for (;;) {
            if (abandon.load())
                throw UpdateError("The update check was cancelled");
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK)
                throw UpdateError("Could not download the update feed: libcurl failed");
            if (running == 0)
                break;
            if (curl_multi_poll(multi_, nullptr, 0, abandonCheckMilliseconds, nullptr) != CURLM_OK)
                throw UpdateError("Could not download the update feed: libcurl failed");
        }
        int queued = 0;
        // Reads queued messages until the one for this hop's handle; its result carries time-outs,
        // connection failures and write errors from collect.
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get())
                return message->data.result;
        return CURLE_OK;
    }

    CURL* easy() const { return easy_.get(); }
    const Transfer& transfer() const { return transfer_; }
    // Leaves the body moved-from, so it is taken once, after run has finished.
    std::string takeBody() { return std::move(transfer_.body); }
    const char* errorText() const { return errorText_; }

private:
    // Time left is measured again here, after the lookup. A lookup that used the whole budget
    // throws at once; otherwise, for example, 30 s overall minus 4 s of lookup gives a
    // CURLOPT_TIMEOUT_MS of 26000.
    void configure(const std::string& url, std::chrono::steady_clock::time_point deadline, const FeedLimits& limits)
    {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            throw UpdateError("Could not download the update feed: it took too long");
        setOption(easy_.get(), CURLOPT_URL, url.c_str());
        // libcurl writes its detailed message into errorText_, which lives as long as the hop;
        // download prefers that message to curl_easy_strerror.
        setOption(easy_.get(), CURLOPT_ERRORBUFFER, errorText_);
        setOption(easy_.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        // download follows redirects itself, one Hop per address. Each new host therefore gets its
        // own lookup, and the https rule is checked before the host is contacted.
        setOption(easy_.get(), CURLOPT_FOLLOWLOCATION, 0L);
        // Configuration is fixed in the program: no proxy taken from the environment.
        setOption(easy_.get(), CURLOPT_PROXY, "");
        // Keeps libcurl from using signals for its time-outs, as transfers run on a worker thread.
        setOption(easy_.get(), CURLOPT_NOSIGNAL, 1L);
        // No connection stays behind in the machinery once the check is over.
        setOption(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
        setOption(easy_.get(), CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectTimeout.count()));
        setOption(easy_.get(), CURLOPT_TIMEOUT_MS, long(left.count()));
        // Refuses an answer whose size libcurl already knows to exceed the cap; collect enforces
        // the same cap on the bytes that actually arrive.
        setOption(easy_.get(), CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.maxBytes));
        // An empty text offers every encoding libcurl supports and has it decode the body, so
        // maxBytes bounds the decoded size that collect sees.
        setOption(easy_.get(), CURLOPT_ACCEPT_ENCODING, "");
        setOption(easy_.get(), CURLOPT_USERAGENT, "OstriloManager");
        setOption(easy_.get(), CURLOPT_WRITEFUNCTION, &collect);
        setOption(easy_.get(), CURLOPT_WRITEDATA, static_cast<void*>(&transfer_));
        setOption(easy_.get(), CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
        setOption(easy_.get(), CURLOPT_RESOLVER_START_FUNCTION, &refuseOwnLookup);
        setOption(easy_.get(), CURLOPT_RESOLVER_START_DATA, static_cast<void*>(&transfer_));
        if (resolved_)
            setOption(easy_.get(), CURLOPT_RESOLVE, resolved_.get());
    }

    CURLM* multi_;
    // Owned apart from the hop, so that a lookup that fails in the constructor frees it too.
    std::unique_ptr<CURL, CurlEasyDeleter> easy_;
    // Set only after curl_multi_add_handle succeeds, so the destructor removes only a handle that
    // was added.
    bool added_ = false;
    Transfer transfer_;
    CurlList resolved_;
    char errorText_[CURL_ERROR_SIZE] = {};
};

// Where a redirect leads, or empty when the answer is none.
std::string redirectTarget(CURL* easy)
{
    // Only a 3xx status counts. CURLINFO_REDIRECT_URL gives the Location resolved against the
    // current URL, so a relative Location still yields a full address for parseURL.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    if (status < 300 || status >= 400 || curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK
        || !location)
        return {};
    // Copied into the returned string because libcurl owns this text and frees it with the easy
    // handle.
    return location;
}

} // namespace

void checkFeedURL(const std::string& url)
{
    ensureCurlInitialised();
    auto parsed = parseURL(url);
    if (!parsed)
        throw UpdateError("The update feed address is not a valid URL: " + url);
    if (parsed->scheme == "https" || (parsed->scheme == "http" && isLoopbackHost(parsed->host)))
        return;
    throw UpdateError("The update feed address must use https: " + url);
}

void FeedClient::MultiDeleter::operator()(void* multi) const
{
    curl_multi_cleanup(static_cast<CURLM*>(multi));
}

FeedClient::FeedClient()
{
    ensureCurlInitialised();
    // The descriptor scan brackets curl_multi_init, so only what the multi handle opened is
    // marked. A failed init is still marked before the throw, and the empty unique_ptr frees
    // nothing.
    const auto before = openDescriptors();
    multi_.reset(curl_multi_init());
    markNewSocketsCloseOnExec(before);
    if (!multi_)
        throw UpdateError("Could not download the update feed: libcurl failed to start");
}

FeedClient::~FeedClient() = default;

std::string FeedClient::download(const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon)
{
    // All hops share this one deadline, so a redirect does not restart the total time-out.
    const auto deadline = std::chrono::steady_clock::now() + limits.totalTimeout;
    std::string next = url;
    for (int redirects = 0;; ++redirects) {
        // Each iteration builds and destroys its Hop, which removes its handle from the multi
        // handle before the next Hop is added.
        Hop hop(multi_.get(), next, deadline, limits, abandon);
        const auto result = hop.run(abandon);
        // Checked before the generic result, because collect's refusal surfaces as a write error;
        // it and libcurl's own size check get the same size text.
        if (hop.transfer().tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            throw UpdateError(tooLargeText(limits));
        if (result != CURLE_OK) {
            std::string reason = hop.errorText()[0] != '\0' ? hop.errorText() : curl_easy_strerror(result);
            throw UpdateError("Could not download the update feed: " + reason);
        }
        next = redirectTarget(hop.easy());
        // A 3xx answer with no usable Location gives an empty target and reaches this check, which
        // reports that 3xx status.
        if (next.empty()) {
            long status = 0;
            curl_easy_getinfo(hop.easy(), CURLINFO_RESPONSE_CODE, &status);
            if (status < 200 || status >= 300)
                throw UpdateError("The update server answered with HTTP status " + std::to_string(status));
            return hop.takeBody();
        }
        // Checked before the target is parsed, so a redirect answer to the sixth request throws
        // even when its target is valid.
        if (redirects == maximumRedirects)
            throw UpdateError("Could not download the update feed: too many redirects");
        // Unlike the first address, a redirect target may not be plain http, even on loopback.
        if (auto target = parseURL(next); !target || target->scheme != "https")
            throw UpdateError("Could not download the update feed: the update server redirected to an address that "
                              "is not https");
    }
}

} // namespace updater

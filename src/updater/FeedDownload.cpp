#include "updater/FeedDownload.h"

#include "updater/UpdateError.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

namespace updater {

namespace {

void ensureCurlInitialised()
{
    // libcurl wants one global initialisation before any handle; the function-local static
    // makes it happen exactly once, from whichever thread checks first.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised)
        throw UpdateError("Could not download the update feed: libcurl failed to initialise");
}

struct CurlUrlDeleter {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

CurlText urlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK)
        return CurlText();
    return CurlText(text);
}

bool isLoopbackHost(std::string_view host)
{
    return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

struct Transfer {
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    const std::atomic<bool>* abandon = nullptr;
};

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

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.abandon->load() ? 1 : 0;
}

// libcurl opens its sockets without close-on-exec; a child process started meanwhile (the
// web view's) would inherit the connection.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* address)
{
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

template <typename T>
void setOption(CURL* easy, CURLoption option, T value)
{
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throw UpdateError("Could not download the update feed: libcurl rejected an option");
}

void configure(CURL* easy, const std::string& url, const FeedLimits& limits, Transfer& transfer, char* errorText)
{
    setOption(easy, CURLOPT_URL, url.c_str());
    setOption(easy, CURLOPT_ERRORBUFFER, errorText);
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setOption(easy, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(easy, CURLOPT_MAXREDIRS, 5L);
    // Configuration is fixed in the program: no proxy taken from the environment.
    setOption(easy, CURLOPT_PROXY, "");
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connectTimeout.count()));
    setOption(easy, CURLOPT_TIMEOUT_MS, long(limits.totalTimeout.count()));
    setOption(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.maxBytes));
    setOption(easy, CURLOPT_ACCEPT_ENCODING, "");
    setOption(easy, CURLOPT_USERAGENT, "OstriloManager");
    setOption(easy, CURLOPT_WRITEFUNCTION, &collect);
    setOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    setOption(easy, CURLOPT_NOPROGRESS, 0L);
    setOption(easy, CURLOPT_XFERINFOFUNCTION, &progress);
    setOption(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    setOption(easy, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
}

std::string tooLargeText(const FeedLimits& limits)
{
    return "The update feed is larger than " + std::to_string(limits.maxBytes) + " bytes";
}

} // namespace

void checkFeedURL(const std::string& url)
{
    ensureCurlInitialised();
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw UpdateError("The update feed address is not a valid URL: " + url);
    auto scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    auto host = urlPart(parsed.get(), CURLUPART_HOST);
    if (!scheme || !host || std::string_view(host.get()).empty())
        throw UpdateError("The update feed address is not a valid URL: " + url);
    std::string_view schemeText(scheme.get());
    if (schemeText == "https" || (schemeText == "http" && isLoopbackHost(host.get())))
        return;
    throw UpdateError("The update feed address must use https: " + url);
}

std::string downloadFeed(const std::string& url, const FeedLimits& limits, const std::atomic<bool>& abandon)
{
    ensureCurlInitialised();
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw UpdateError("Could not download the update feed: libcurl failed to start");
    Transfer transfer;
    transfer.maxBytes = limits.maxBytes;
    transfer.abandon = &abandon;
    char errorText[CURL_ERROR_SIZE] = {};
    configure(easy.get(), url, limits, transfer, errorText);

    auto result = curl_easy_perform(easy.get());
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED)
        throw UpdateError(tooLargeText(limits));
    if (result == CURLE_ABORTED_BY_CALLBACK)
        throw UpdateError("The update check was cancelled");
    if (result != CURLE_OK) {
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        throw UpdateError("Could not download the update feed: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300)
        throw UpdateError("The update server answered with HTTP status " + std::to_string(status));
    return std::move(transfer.body);
}

} // namespace updater

#include "app/server/LocalAPIServer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace app {

namespace fs = std::filesystem;
using platform::HttpRequest;
using platform::HttpResponse;

namespace {

std::string trimmedSlashes(std::string_view path)
{
    auto first = path.find_first_not_of('/');
    if (first == std::string_view::npos)
        return {};
    auto last = path.find_last_not_of('/');
    return std::string(path.substr(first, last - first + 1));
}

// A relative name that could leave the folder (or that no file name may hold) is never
// looked up: "..", NUL, backslash, a leading "/".
bool isSafeRelativeName(std::string_view relative)
{
    if (relative.empty() || relative.front() == '/')
        return false;
    if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = std::min(relative.find('/', start), relative.size());
        if (relative.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool isInside(const fs::path& root, const fs::path& candidate)
{
    auto [rootEnd, candidateAt] = std::mismatch(root.begin(), root.end(), candidate.begin(), candidate.end());
    return rootEnd == root.end() && candidateAt != candidate.end();
}

constexpr int fileOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// openat2 with the kernel's own check that the name, links included, stays beneath the
// folder (Linux 5.6); -1 with ENOSYS on an older kernel.
int openBeneath(int folder, const std::string& relative)
{
    open_how how {};
    how.flags = std::uint64_t(fileOpenFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN)
            return int(fd);
    }
}

bool meansNoSuchFile(int error)
{
    // EXDEV: the name leads out of the folder.
    return error == ENOENT || error == ENOTDIR || error == EXDEV || error == ELOOP || error == ENAMETOOLONG;
}

} // namespace

struct LocalAPIServer::AssetsRoot {
    fs::path canonical;
    FileDescriptor folder;
};

namespace {

// The whole content of a regular file, in a buffer of its own that is not cleared first;
// none for anything else or on any failure.
std::optional<std::pair<std::shared_ptr<const char[]>, std::size_t>> readWholeFile(int fd)
{
    struct stat info { };
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // One byte more than its size, to see a file that grew since.
    std::size_t capacity = std::size_t(info.st_size) + 1;
    std::unique_ptr<char[]> bytes(new char[capacity]);
    std::size_t size = 0;
    for (;;) {
        if (size == capacity) {
            std::unique_ptr<char[]> larger(new char[capacity * 2]);
            std::memcpy(larger.get(), bytes.get(), size);
            bytes = std::move(larger);
            capacity *= 2;
        }
        auto n = ::read(fd, bytes.get() + size, capacity - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return std::pair { std::shared_ptr<const char[]>(std::move(bytes)), size };
        size += std::size_t(n);
    }
}

} // namespace

std::string_view LocalAPIServer::contentType(std::string_view extension)
{
    std::string lower(extension);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return char((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); });
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        { "html", "text/html; charset=utf-8" },
        { "htm", "text/html; charset=utf-8" },
        { "css", "text/css; charset=utf-8" },
        { "js", "application/javascript; charset=utf-8" },
        { "json", "application/json" },
        { "png", "image/png" },
        { "jpg", "image/jpeg" },
        { "jpeg", "image/jpeg" },
        { "gif", "image/gif" },
        { "svg", "image/svg+xml" },
        { "ico", "image/x-icon" },
        { "txt", "text/plain; charset=utf-8" },
    };
    for (const auto& [key, value] : table)
        if (key == lower)
            return value;
    return "application/octet-stream";
}

// Resolved once: every later lookup starts from the open folder and never walks the path to
// it again. A folder that is not there yet is looked for again by the next request.
const LocalAPIServer::AssetsRoot* LocalAPIServer::assetsRoot() const
{
    if (assetsRoot_)
        return assetsRoot_.get();
    std::error_code ec;
    auto canonical = fs::canonical(assetsFolder_, ec);
    if (ec)
        return nullptr;
    FileDescriptor folder(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        return nullptr;
    assetsRoot_ = std::make_shared<const AssetsRoot>(AssetsRoot { std::move(canonical), std::move(folder) });
    return assetsRoot_.get();
}

std::optional<LocalAPIServer::FileDescriptor> LocalAPIServer::lookUpResource(
    const std::string& name, const std::string& extension) const
{
    const std::string relative = name + "." + extension;
    const auto* root = assetsRoot();
    if (!isSafeRelativeName(relative) || !root)
        return std::nullopt;
    int fd = openBeneath(root->folder.get(), relative);
    if (fd >= 0)
        return FileDescriptor(fd);
    if (errno != ENOSYS)
        return meansNoSuchFile(errno) ? std::nullopt : std::optional<FileDescriptor>(FileDescriptor());
    // An older kernel: the same check, made on the resolved path.
    std::error_code ec;
    auto file = fs::canonical(root->canonical / relative, ec);
    if (ec || !isInside(root->canonical, file))
        return std::nullopt;
    return FileDescriptor(::open(file.c_str(), fileOpenFlags));
}

HttpResponse LocalAPIServer::serveStaticFile(const HttpRequest& request) const
{
    const std::string trimmed = trimmedSlashes(request.path == "/" ? std::string_view("/index.html") : request.path);
    auto dot = trimmed.rfind('.');
    if (dot == std::string::npos) {
        log("❌ Invalid filename (no extension): " + platform::peerText(trimmed));
        return HttpResponse::make(404);
    }
    const std::string name = trimmed.substr(0, dot);
    const std::string extension = trimmed.substr(dot + 1);
    if (extension.empty()) {
        log("❌ Invalid filename (empty extension): " + platform::peerText(trimmed));
        return HttpResponse::make(404);
    }

    std::vector<std::string> candidates { name };
    if (trimmed.starts_with("static/"))
        candidates.push_back("control-ui/" + name);
    std::optional<FileDescriptor> file;
    std::string found;
    for (const auto& candidate : candidates) {
        if ((file = lookUpResource(candidate, extension))) {
            found = candidate;
            break;
        }
    }
    if (!file) {
        log("❌ File not found in " + webRoot_ + "/: " + platform::peerText(trimmed));
        return HttpResponse::make(404);
    }

    auto bytes = readWholeFile(file->get());
    if (!bytes) {
        log("❌ Could not read file: " + platform::peerText(trimmed));
        return HttpResponse::make(500);
    }
    const auto size = bytes->second;
    log("✅ Serving: " + webRoot_ + "/" + found + "." + extension + " (" + std::to_string(size) + " bytes)");
    std::string_view view(bytes->first.get(), size);
    return HttpResponse::sharing(200,
        { { "Content-Type", std::string(contentType(extension)) },
            { "Content-Security-Policy", std::string(contentSecurityPolicy) } },
        std::move(bytes->first), view);
}

} // namespace app

#include "app/server/LocalAPIServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// The whole content of a regular file; none for anything else or on any failure.
std::optional<std::string> readWholeFile(const fs::path& file)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::string bytes;
    bytes.reserve(std::size_t(info.st_size));
    std::array<char, 64 * 1024> chunk {};
    for (;;) {
        auto n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return bytes;
        bytes.append(chunk.data(), std::size_t(n));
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

// The file <assets folder>/<name>.<extension>, when it exists and, all links followed, lies
// inside the assets folder.
std::optional<fs::path> LocalAPIServer::lookUpResource(const std::string& name, const std::string& extension) const
{
    const std::string relative = name + "." + extension;
    if (!isSafeRelativeName(relative))
        return std::nullopt;
    std::error_code ec;
    auto root = fs::canonical(assetsFolder_, ec);
    if (ec)
        return std::nullopt;
    auto file = fs::canonical(root / relative, ec);
    if (ec || !isInside(root, file))
        return std::nullopt;
    return file;
}

HttpResponse LocalAPIServer::serveStaticFile(const HttpRequest& request) const
{
    const std::string trimmed = trimmedSlashes(request.path == "/" ? std::string_view("/index.html") : request.path);
    auto dot = trimmed.rfind('.');
    if (dot == std::string::npos) {
        log("❌ Invalid filename (no extension): " + trimmed);
        return HttpResponse::make(404);
    }
    const std::string name = trimmed.substr(0, dot);
    const std::string extension = trimmed.substr(dot + 1);
    if (extension.empty()) {
        log("❌ Invalid filename (empty extension): " + trimmed);
        return HttpResponse::make(404);
    }

    std::vector<std::string> candidates { name };
    if (trimmed.starts_with("static/"))
        candidates.push_back("control-ui/" + name);
    std::optional<fs::path> file;
    std::string found;
    for (const auto& candidate : candidates) {
        if ((file = lookUpResource(candidate, extension))) {
            found = candidate;
            break;
        }
    }
    if (!file) {
        log("❌ File not found in " + webRoot_ + "/: " + trimmed);
        return HttpResponse::make(404);
    }

    auto bytes = readWholeFile(*file);
    if (!bytes) {
        log("❌ Could not read file: " + trimmed);
        return HttpResponse::make(500);
    }
    log("✅ Serving: " + webRoot_ + "/" + found + "." + extension + " (" + std::to_string(bytes->size()) + " bytes)");
    return HttpResponse::make(200, { { "Content-Type", std::string(contentType(extension)) } }, std::move(*bytes));
}

} // namespace app

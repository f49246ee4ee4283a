#include "app/ui/WebViewUploadStaging.h"

#include "platform/runtime/FileDescriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace appui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view areaPrefix = "ostrilo-uploads-";

using platform::FileDescriptor;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The names in an open folder, "." and ".." left out. Read from a descriptor of its own, so
// the folder's own descriptor stays usable for openat.
std::vector<std::string> namesIn(int folder)
{
    std::vector<std::string> names;
    FileDescriptor listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing)
        return names;
    UniqueDir dir(::fdopendir(listing.get()));
    if (!dir)
        return names;
    listing.release(); // the stream owns it now
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

// Removes `name` in `parent` and, for a folder, all beneath it, following no link.
void removeTree(int parent, const std::string& name)
{
    FileDescriptor folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    for (const auto& child : namesIn(folder.get())) {
        struct stat info { };
        if (::fstatat(folder.get(), child.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            removeTree(folder.get(), child);
        else
            ::unlinkat(folder.get(), child.c_str(), 0);
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The process id in a staging folder's name "ostrilo-uploads-<pid>-XXXXXX", or 0.
pid_t ownerOf(std::string_view name)
{
    if (!name.starts_with(areaPrefix))
        return 0;
    name.remove_prefix(areaPrefix.size());
    pid_t pid = 0;
    auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-' || pid <= 0)
        return 0;
    return pid;
}

bool processHasEnded(pid_t pid)
{
    // EPERM: it exists, under another user.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Opens a file opened by path-less descriptor `file` (O_PATH) for reading. Through
// /proc/self/fd it is the same file, whatever its name leads to now.
FileDescriptor reopenForReading(int file)
{
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    return FileDescriptor(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

bool linkOpenedFile(int file, int folder, const std::string& name)
{
    // AT_EMPTY_PATH needs a privilege most users lack; the link through /proc needs none.
    if (::linkat(file, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// One walk of a chosen folder: mirrors what it opens, within the choice's limits.
class FolderMirror {
public:
    FolderMirror(const UploadStagingArea::Limits& limits, const UploadStagingArea::Seams& seams,
        UploadStagingArea::ChoiceBudget& budget)
        : limits_(limits)
        , seams_(seams)
        , budget_(budget)
    {
    }

    void mirrorFolder(int from, int to, const fs::path& path, std::size_t depth)
    {
        if (depth > limits_.maximumDepth) {
            budget_.exceeded = true;
            return;
        }
        for (const auto& name : namesIn(from)) {
            if (budget_.refused())
                return;
            if (name.front() == '.')
                continue;
            mirrorEntry(from, to, path / name, name, depth);
        }
    }

private:
    void mirrorEntry(int from, int to, const fs::path& path, const std::string& name, std::size_t depth)
    {
        if (seams_.beforeOpen)
            seams_.beforeOpen(path);
        // Opened without following a link and without opening the file itself (a device or
        // a pipe is never opened); its type is that of what was opened.
        FileDescriptor entry(::openat(from, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (seams_.afterOpen)
            seams_.afterOpen(path);
        struct stat info { };
        if (!entry || ::fstat(entry.get(), &info) != 0)
            return;
        if (S_ISDIR(info.st_mode)) {
            FileDescriptor source(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!source)
                return; // cannot be read: left out, as WebKit leaves it out
            FileDescriptor target;
            if (::mkdirat(to, name.c_str(), 0700) == 0)
                target = FileDescriptor(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target) {
                budget_.failed = true;
                return;
            }
            mirrorFolder(source.get(), target.get(), path, depth + 1);
        } else if (S_ISREG(info.st_mode)) {
            mirrorFile(entry.get(), info, to, name);
        }
    }

    bool take(std::uint64_t bytes)
    {
        if (budget_.bytes + bytes > limits_.maximumBytes) {
            budget_.exceeded = true;
            return false;
        }
        budget_.bytes += bytes;
        return true;
    }

    // A hard link costs nothing and keeps the file's time stamps; across file systems, or
    // where the system refuses links to files of others, a copy with the original's
    // modification time. Either way the file counts with its size.
    void mirrorFile(int file, const struct stat& info, int to, const std::string& name)
    {
        if (budget_.files + 1 > limits_.maximumFiles) {
            budget_.exceeded = true;
            return;
        }
        ++budget_.files;
        if (!take(std::uint64_t(info.st_size)))
            return;
        if (linkOpenedFile(file, to, name))
            return;
        if (!copyFile(file, std::uint64_t(info.st_size), to, name))
            ::unlinkat(to, name.c_str(), 0);
    }

    // Whether `bytes` more fit on the mirror's file system (a session's runtime folder is a
    // small memory file system).
    static bool hasRoomFor(int folder, std::uint64_t bytes)
    {
        struct statvfs space { };
        return ::fstatvfs(folder, &space) != 0 || std::uint64_t(space.f_bavail) * space.f_frsize >= bytes;
    }

    // A file that cannot be read is left out, as WebKit leaves it out; one that cannot be
    // written fails the choice.
    bool copyFile(int file, std::uint64_t counted, int to, const std::string& name)
    {
        FileDescriptor source = reopenForReading(file);
        struct stat opened { };
        if (!source || ::fstat(source.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            return false;
        if (!hasRoomFor(to, counted)) {
            budget_.failed = true;
            return false;
        }
        FileDescriptor target(
            ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (!target) {
            budget_.failed = true;
            return false;
        }
        std::vector<char> buffer(64 * 1024);
        std::uint64_t copied = 0;
        for (;;) {
            auto n = ::read(source.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            // A file that grew since it was counted counts its growth too.
            copied += std::uint64_t(n);
            if (copied > counted && !take(std::min(copied - counted, std::uint64_t(n))))
                return false;
            for (ssize_t written = 0; written < n;) {
                auto w = ::write(target.get(), buffer.data() + written, std::size_t(n - written));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    budget_.failed = true;
                    return false;
                }
                written += w;
            }
        }
        const struct timespec times[2] = { opened.st_atim, opened.st_mtim };
        ::futimens(target.get(), times);
        return true;
    }

    const UploadStagingArea::Limits& limits_;
    const UploadStagingArea::Seams& seams_;
    UploadStagingArea::ChoiceBudget& budget_;
};

} // namespace

fs::path UploadStagingArea::defaultParent()
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        std::error_code ec;
        if (fs::is_directory(runtime, ec))
            return runtime;
    }
    std::error_code ec;
    auto temporary = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temporary;
}

std::size_t UploadStagingArea::removeStaleAreas(const fs::path& parent, platform::Logger* logger)
{
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return 0;
    std::size_t removed = 0;
    for (const auto& name : namesIn(folder.get())) {
        const pid_t owner = ownerOf(name);
        if (owner == 0 || owner == ::getpid())
            continue;
        struct stat info { };
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != ::geteuid() || !processHasEnded(owner))
            continue;
        removeTree(folder.get(), name);
        ++removed;
        if (logger)
            logger->line("🗑️ Removed the upload folder of ended process " + std::to_string(owner) + ": "
                + (parent / name).string());
    }
    return removed;
}

std::shared_ptr<UploadStagingArea> UploadStagingArea::create(
    const fs::path& parent, platform::Logger* logger, Limits limits, Seams seams)
{
    removeStaleAreas(parent, logger);
    std::string pattern = (parent / (std::string(areaPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return nullptr;
    int rootFd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd < 0) {
        ::rmdir(pattern.c_str());
        return nullptr;
    }
    return std::shared_ptr<UploadStagingArea>(
        new UploadStagingArea(fs::path(pattern), rootFd, logger, limits, std::move(seams)));
}

UploadStagingArea::UploadStagingArea(fs::path root, int rootFd, platform::Logger* logger, Limits limits, Seams seams)
    : root_(std::move(root))
    , rootFd_(rootFd)
    , logger_(logger)
    , limits_(limits)
    , seams_(std::move(seams))
{
}

UploadStagingArea::~UploadStagingArea()
{
    FileDescriptor parent(::open(root_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent)
        removeTree(parent.get(), root_.filename().string());
    ::close(rootFd_);
}

std::string UploadStagingArea::refusalText(const ChoiceBudget& budget) const
{
    if (!budget.exceeded)
        return "The folder could not be copied in full for the page into " + root_.parent_path().string()
            + " (is it full?).";
    return "The folder is too large to hand to the page: one choice may hold at most "
        + std::to_string(limits_.maximumFiles) + " files and " + std::to_string(limits_.maximumBytes >> 20) + " MiB, "
        + std::to_string(limits_.maximumDepth) + " folders deep.";
}

std::optional<fs::path> UploadStagingArea::stage(const fs::path& folder, ChoiceBudget& budget)
{
    if (budget.refused())
        return std::nullopt;
    // The chosen folder itself may be reached through links: the user picked it so.
    FileDescriptor source(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source)
        return std::nullopt;
    // The mirror keeps the folder's own name: the page sees it as the first component of
    // every file's relative path.
    fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    if (name.empty() || name == "." || name == "..")
        name = "folder";
    const std::string number = std::to_string(nextMirror_++);
    FileDescriptor numbered, mirror;
    if (::mkdirat(rootFd_, number.c_str(), 0700) == 0)
        numbered = FileDescriptor(::openat(rootFd_, number.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (numbered && ::mkdirat(numbered.get(), name.c_str(), 0700) == 0)
        mirror
            = FileDescriptor(::openat(numbered.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (mirror)
        FolderMirror(limits_, seams_, budget).mirrorFolder(source.get(), mirror.get(), folder, 1);
    else
        budget.failed = true;
    if (budget.failed) {
        // The original path would reach the sandboxed page as one empty entry.
        removeTree(rootFd_, number);
        logger_->line("⚠️ Folder not handed to the page, as it could not be copied in full: " + folder.string()
            + " (could not write to " + root_.parent_path().string() + ")");
        return std::nullopt;
    }
    if (budget.exceeded) {
        // Nothing of a folder that did not fit is handed on: a part would pass for the whole.
        removeTree(rootFd_, number);
        logger_->line("⚠️ Folder not handed to the page, as it is too large: " + folder.string() + " (at most "
            + std::to_string(limits_.maximumFiles) + " files and " + std::to_string(limits_.maximumBytes >> 20)
            + " MiB, " + std::to_string(limits_.maximumDepth) + " folders deep, per choice)");
        return std::nullopt;
    }
    return root_ / number / name;
}

} // namespace appui

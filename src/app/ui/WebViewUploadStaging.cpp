#include "app/ui/WebViewUploadStaging.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace appui {

namespace fs = std::filesystem;

namespace {

bool isHidden(const fs::path& path)
{
    auto name = path.filename().string();
    return !name.empty() && name.front() == '.';
}

// A hard link costs nothing and keeps the file's time stamps; across file systems, or where
// the system refuses links to files of others, a copy with the original's modification time.
void mirrorFile(const fs::path& from, const fs::path& to)
{
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec)
        return;
    if (!fs::copy_file(from, to, fs::copy_options::none, ec) || ec) {
        fs::remove(to, ec);
        return;
    }
    auto modified = fs::last_write_time(from, ec);
    if (!ec)
        fs::last_write_time(to, modified, ec);
}

void mirrorDirectory(const fs::path& from, const fs::path& to)
{
    std::error_code listing;
    fs::directory_iterator entries(from, fs::directory_options::skip_permission_denied, listing);
    // Stepped on with an error code: this runs on a worker thread of GLib, where an exception
    // from a folder that fails to list would end the application.
    for (; !listing && entries != fs::directory_iterator(); entries.increment(listing)) {
        const auto& entry = *entries;
        std::error_code ec;
        const fs::path& path = entry.path();
        if (isHidden(path))
            continue;
        // Not followed: a link could lead out of the folder or round in a circle.
        auto status = entry.symlink_status(ec);
        if (ec)
            continue;
        if (fs::is_directory(status)) {
            if (fs::create_directory(to / path.filename(), ec); !ec)
                mirrorDirectory(path, to / path.filename());
        } else if (fs::is_regular_file(status)) {
            mirrorFile(path, to / path.filename());
        }
    }
}

} // namespace

std::shared_ptr<UploadStagingArea> UploadStagingArea::create(const fs::path& parent)
{
    std::string pattern = (parent / "ostrilo-uploads-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return nullptr;
    return std::shared_ptr<UploadStagingArea>(new UploadStagingArea(fs::path(pattern)));
}

UploadStagingArea::UploadStagingArea(fs::path root)
    : root_(std::move(root))
{
}

UploadStagingArea::~UploadStagingArea()
{
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::optional<fs::path> UploadStagingArea::stage(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return std::nullopt;
    // The mirror keeps the folder's own name: the page sees it as the first component of
    // every file's relative path.
    fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
    if (name.empty())
        name = "folder";
    fs::path mirror = root_ / std::to_string(nextMirror_++) / name;
    fs::create_directories(mirror, ec);
    if (ec)
        return std::nullopt;
    mirrorDirectory(folder, mirror);
    return mirror;
}

} // namespace appui

#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace appui {

// The web content process runs in a sandbox that sees almost none of the user's files, and
// it lists a folder chosen for a directory file input itself: a folder it cannot see reaches
// the page as one empty entry. So a chosen folder is mirrored into a private folder that the
// sandbox is given at start-up, and the page gets the mirror: the same tree, the same names,
// the same contents (files are hard links where the file system allows, copies otherwise).
//
// Left out, as WebKit leaves them out of a folder it lists: hidden entries (names starting
// with "."), symbolic links and special files. Files that cannot be read are left out too.
class UploadStagingArea {
public:
    // A new private folder (mode 0700) under `parent`, or nothing when it cannot be made.
    static std::shared_ptr<UploadStagingArea> create(const std::filesystem::path& parent);
    // Removes the folder with every mirror in it.
    ~UploadStagingArea();
    UploadStagingArea(const UploadStagingArea&) = delete;
    UploadStagingArea& operator=(const UploadStagingArea&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }

    // Mirrors `folder` as <root>/<n>/<folder's name> and returns that path, or nothing when
    // `folder` is not a directory. Safe to call from several threads at once.
    std::optional<std::filesystem::path> stage(const std::filesystem::path& folder);

private:
    explicit UploadStagingArea(std::filesystem::path root);

    std::filesystem::path root_;
    std::atomic<unsigned> nextMirror_ { 0 };
};

} // namespace appui

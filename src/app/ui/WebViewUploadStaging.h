#pragma once

#include "platform/runtime/Logger.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace appui {

// What one choice of the user may mirror into the upload staging area, all its folders together.
struct UploadLimits {
    std::size_t maximumFiles = 10'000;
    std::uint64_t maximumBytes = std::uint64_t(512) << 20;
    std::size_t maximumDepth = 64;
};
// For tests: called with the path of each entry of a chosen folder right before it is
// opened and right after, so a test can rename entries at exactly that step.
struct UploadSeams {
    std::function<void(const std::filesystem::path&)> beforeOpen;
    std::function<void(const std::filesystem::path&)> afterOpen;
};
// What one choice has used of its limits so far.
struct UploadChoiceBudget {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    bool exceeded = false;
    // Something could not be written to the mirror (its file system full, say): the choice
    // is refused as a whole, as one beyond the limits is.
    bool failed = false;
    bool refused() const noexcept { return exceeded || failed; }
};

// The web content process runs in a sandbox that sees almost none of the user's files, and
// it lists a folder chosen for a directory file input itself: a folder it cannot see reaches
// the page as one empty entry. So a chosen folder is mirrored into a private folder that the
// sandbox is given at start-up, and the page gets the mirror: the same tree, the same names,
// the same contents (files are hard links where the file system allows, copies otherwise).
//
// Left out, as WebKit leaves them out of a folder it lists: hidden entries (names starting
// with "."), symbolic links and special files. Files that cannot be read are left out too.
//
// The chosen folder is walked by descriptor: each entry is opened once, without following a
// link, and everything after (its type, its contents, the link or the copy) comes from what
// was opened. Renaming entries meanwhile cannot bring anything from outside the folder in.
//
// The private folder is named after the process that made it: one left behind by a process
// that has ended (killed, crashed) is removed by the next one that makes its own.
class UploadStagingArea {
public:
    using Limits = UploadLimits;
    using Seams = UploadSeams;
    using ChoiceBudget = UploadChoiceBudget;

    // The session's runtime folder (XDG_RUNTIME_DIR) when there is one: private to the user
    // and emptied at log-out; the temporary folder otherwise.
    static std::filesystem::path defaultParent();

    // Removes this user's staging folders under `parent` whose process has ended, then makes
    // a new private folder (mode 0700) there; nothing when it cannot be made.
    static std::shared_ptr<UploadStagingArea> create(const std::filesystem::path& parent,
        platform::Logger* logger = &platform::standardLogger(), Limits limits = {}, Seams seams = {});
    // Removes the folder with every mirror in it.
    ~UploadStagingArea();
    UploadStagingArea(const UploadStagingArea&) = delete;
    UploadStagingArea& operator=(const UploadStagingArea&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    const Limits& limits() const noexcept { return limits_; }

    // Mirrors `folder` as <root>/<n>/<folder's name> and returns that path, or nothing when
    // `folder` is not a directory, or the choice went beyond its limits or could not be
    // mirrored in full (`budget.refused()`; then nothing of this folder is kept, and a line
    // says so). Safe to call from several
    // threads at once.
    std::optional<std::filesystem::path> stage(const std::filesystem::path& folder, ChoiceBudget& budget);

    // What the page is told when a choice went beyond the limits, or could not be mirrored
    // in full.
    std::string refusalText(const ChoiceBudget& budget) const;

    // Removes the staging folders of this user under `parent` whose process has ended;
    // returns how many.
    static std::size_t removeStaleAreas(const std::filesystem::path& parent, platform::Logger* logger);

private:
    UploadStagingArea(std::filesystem::path root, int rootFd, platform::Logger* logger, Limits limits, Seams seams);

    std::filesystem::path root_;
    int rootFd_;
    platform::Logger* logger_;
    Limits limits_;
    Seams seams_;
    std::atomic<unsigned> nextMirror_ { 0 };
};

} // namespace appui

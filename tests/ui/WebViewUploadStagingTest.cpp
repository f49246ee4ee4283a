#include "app/ui/WebViewUploadStaging.h"

#include "support/TestRuntime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

namespace fs = std::filesystem;
using appui::UploadStagingArea;

std::string contents(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file under `root` by its path relative to `root`, with its contents.
std::map<std::string, std::string> filesUnder(const fs::path& root)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = contents(entry.path());
    return files;
}

// A scratch folder on the file system that holds `base`.
struct ScratchFolder {
    explicit ScratchFolder(const fs::path& base)
    {
        std::string pattern = (base / "staging-test-XXXXXX").string();
        path = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The chosen tree: what the page must get, and what a browser leaves out of a folder.
void makeTree(const fs::path& tree)
{
    write(tree / "a.txt", "alpha");
    write(tree / "sub" / "b.bin", std::string("be\0ta", 5));
    write(tree / "sub" / "deeper" / "c.txt", "gamma");
    write(tree / "Gerät ✅.txt", "umlaut");
    fs::create_directories(tree / "empty");
    write(tree / ".hidden", "secret");
    write(tree / ".git" / "config", "secret");
    fs::create_symlink(tree / "a.txt", tree / "link-to-a");
    fs::create_directory_symlink(tree, tree / "sub" / "loop");
    fs::create_symlink("/etc/passwd", tree / "outside");
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0600), 0);
    fs::last_write_time(tree / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
}

const std::map<std::string, std::string> expectedFiles {
    { "a.txt", "alpha" },
    { "sub/b.bin", std::string("be\0ta", 5) },
    { "sub/deeper/c.txt", "gamma" },
    { "Gerät ✅.txt", "umlaut" },
};

TEST(UploadStaging, MirrorHoldsTheVisibleTreeUnderTheFolderName)
{
    testsupport::CapturingLogger log;
    fs::path base = fs::temp_directory_path();
    // The same file system as the staging area (hard links), and another one when the
    // machine has it (copies).
    std::vector<fs::path> treeBases { base };
    struct stat baseStat {
    }, shmStat {};
    if (stat(base.c_str(), &baseStat) == 0 && stat("/dev/shm", &shmStat) == 0 && baseStat.st_dev != shmStat.st_dev)
        treeBases.push_back("/dev/shm");

    for (const auto& treeBase : treeBases) {
        SCOPED_TRACE(treeBase.string());
        ScratchFolder source(treeBase);
        ASSERT_FALSE(source.path.empty());
        fs::path tree = source.path / "Presets 2024";
        makeTree(tree);

        fs::path root;
        {
            auto area = UploadStagingArea::create(base, &log);
            ASSERT_TRUE(area);
            root = area->root();
            EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);

            UploadStagingArea::ChoiceBudget budget;
            auto mirror = area->stage(tree, budget);
            ASSERT_TRUE(mirror);
            EXPECT_EQ(mirror->filename(), "Presets 2024");
            EXPECT_EQ(filesUnder(*mirror), expectedFiles);
            EXPECT_TRUE(fs::is_directory(*mirror / "empty"));
            EXPECT_EQ(fs::last_write_time(*mirror / "a.txt"), fs::last_write_time(tree / "a.txt"));
            for (const auto& entry : fs::recursive_directory_iterator(*mirror))
                EXPECT_FALSE(entry.is_symlink()) << entry.path();

            // A second choice of the same folder (trailing slash and all) gets a mirror of
            // its own; the first stays, as the page may still read its files.
            auto again = area->stage(tree.string() + "/", budget);
            ASSERT_TRUE(again);
            EXPECT_NE(*again, *mirror);
            EXPECT_EQ(again->filename(), "Presets 2024");
            EXPECT_EQ(filesUnder(*mirror), expectedFiles);

            // Only folders are mirrored.
            EXPECT_FALSE(area->stage(tree / "a.txt", budget));
            EXPECT_FALSE(area->stage(tree / "missing", budget));
            EXPECT_FALSE(area->stage(tree / "link-to-a", budget));
            EXPECT_FALSE(budget.exceeded);
            EXPECT_EQ(budget.files, 8u); // two mirrors of four files
        }
        // The area takes its mirrors with it; the chosen folder is untouched.
        EXPECT_FALSE(fs::exists(root));
        EXPECT_EQ(contents(tree / "a.txt"), "alpha");
        EXPECT_EQ(contents(tree / ".hidden"), "secret");
    }
}

// Swaps two names at once, as a racer would.
void exchange(const fs::path& a, const fs::path& b)
{
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
        << a << " " << std::strerror(errno);
}

// A chosen folder and, beside it, what a racer would like to bring in: a secret file and a
// secret tree, each also reachable through a symbolic link.
struct RaceFixture {
    RaceFixture()
    {
        write(chosen / "file.txt", "mine");
        write(chosen / "sub" / "inner.txt", "inner");
        write(outside / "secret.txt", "secret");
        write(outside / "tree" / "deep.txt", "secret tree");
        fs::create_symlink(outside / "secret.txt", outside / "file-link");
        fs::create_directory_symlink(outside / "tree", outside / "dir-link");
    }
    ScratchFolder scratch { fs::temp_directory_path() };
    fs::path chosen = scratch.path / "Chosen";
    fs::path outside = scratch.path / "outside";
    testsupport::CapturingLogger log;
};

std::string everything(const fs::path& root)
{
    std::string all;
    for (const auto& [name, text] : filesUnder(root))
        all += name + "=" + text + ";";
    return all;
}

// The walk opens each entry once and uses only what it opened: a name swapped for a link
// to outside just before the open is left out (a link is never followed), and one swapped
// just after still gives what was opened. Nothing from outside ever comes in.
TEST(UploadStaging, NamesSwappedDuringTheWalkBringNothingFromOutside)
{
    struct Case {
        const char* what;
        const char* entry; // in the chosen folder
        const char* racer; // in the outside folder
        bool afterOpen;
        const char* mirrored;
    };
    const Case cases[] = {
        { "file swapped for a link before its open", "file.txt", "file-link", false, "sub/inner.txt=inner;" },
        { "file swapped for a link after its open", "file.txt", "file-link", true,
            "file.txt=mine;sub/inner.txt=inner;" },
        { "folder swapped for a link before its open", "sub", "dir-link", false, "file.txt=mine;" },
        { "folder swapped for a link after its open", "sub", "dir-link", true, "file.txt=mine;sub/inner.txt=inner;" },
        { "folder swapped for an outside folder after its open", "sub", "tree", true,
            "file.txt=mine;sub/inner.txt=inner;" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RaceFixture race;
        const fs::path target = race.chosen / c.entry;
        bool swapped = false;
        auto swap = [&](const fs::path& entry) {
            if (entry == target && !swapped) {
                swapped = true;
                exchange(target, race.outside / c.racer);
            }
        };
        UploadStagingArea::Seams seams;
        (c.afterOpen ? seams.afterOpen : seams.beforeOpen) = swap;
        auto area = UploadStagingArea::create(race.scratch.path, &race.log, {}, seams);
        ASSERT_TRUE(area);
        UploadStagingArea::ChoiceBudget budget;
        auto mirror = area->stage(race.chosen, budget);
        ASSERT_TRUE(mirror);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(everything(*mirror), c.mirrored);
        for (const auto& entry : fs::recursive_directory_iterator(*mirror))
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
    }
}

// Descriptors that child processes (the web processes among them) would inherit.
std::set<int> inheritableDescriptors()
{
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            fds.insert(fd);
    }
    return fds;
}

TEST(UploadStaging, EveryDescriptorOfTheWalkIsCloseOnExec)
{
    RaceFixture race;
    write(race.chosen / "sub" / "deeper" / "d.txt", "deep");
    const auto before = inheritableDescriptors();
    std::size_t checks = 0;
    UploadStagingArea::Seams seams;
    seams.afterOpen = [&](const fs::path&) {
        ++checks;
        EXPECT_EQ(inheritableDescriptors(), before);
    };
    auto area = UploadStagingArea::create("/dev/shm", &race.log, {}, seams); // copies, not links
    ASSERT_TRUE(area);
    UploadStagingArea::ChoiceBudget budget;
    ASSERT_TRUE(area->stage(race.chosen, budget));
    EXPECT_GE(checks, 4u);
}

// One choice mirrors at most so many files, bytes and levels, all its folders together; a
// choice beyond that keeps nothing of the folder that did not fit, and a line says so.
TEST(UploadStaging, AChoiceBeyondItsLimitsKeepsNothingAndSaysSo)
{
    ScratchFolder scratch(fs::temp_directory_path());
    const fs::path small = scratch.path / "small", many = scratch.path / "many", big = scratch.path / "big",
                   deep = scratch.path / "deep";
    write(small / "a.txt", "a");
    write(small / "b.txt", "b");
    for (int i = 0; i < 4; ++i)
        write(many / ("f" + std::to_string(i)), "x");
    write(big / "large.bin", std::string(3 << 20, 'z'));
    fs::path level = deep;
    for (int i = 0; i < 5; ++i)
        level /= "d";
    write(level / "bottom.txt", "b");

    struct Case {
        const char* what;
        std::vector<fs::path> folders;
        bool exceeded;
    };
    const Case cases[] = {
        { "within every limit", { small }, false },
        { "too many files in one folder", { many }, true },
        { "too many files in two folders together", { small, small }, true },
        { "too many bytes", { big }, true },
        { "too deep", { deep }, true },
    };
    const UploadStagingArea::Limits limits { .maximumFiles = 3, .maximumBytes = 2 << 20, .maximumDepth = 4 };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::CapturingLogger log;
        // On another file system where there is one: what does not fit is not even copied.
        auto area = UploadStagingArea::create("/dev/shm", &log, limits);
        ASSERT_TRUE(area);
        UploadStagingArea::ChoiceBudget budget;
        std::optional<fs::path> last;
        for (const auto& folder : c.folders)
            last = area->stage(folder, budget);
        EXPECT_EQ(budget.exceeded, c.exceeded);
        EXPECT_EQ(last.has_value(), !c.exceeded);
        if (!c.exceeded)
            continue;
        EXPECT_LE(budget.files, limits.maximumFiles);
        EXPECT_LE(budget.bytes, limits.maximumBytes);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].rfind("⚠️ Folder not handed to the page, as it is too large: ", 0), 0u);
        EXPECT_NE(log.lines()[0].find("at most 3 files and 2 MiB, 4 folders deep, per choice"), std::string::npos);
        EXPECT_EQ(area->refusalText(budget),
            "The folder is too large to hand to the page: one choice may hold at most 3 files and 2 MiB, 4 "
            "folders deep.");
        // Only the folders that fit before the one that did not are left.
        std::size_t files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(area->root()))
            files += entry.is_regular_file();
        EXPECT_EQ(files, c.folders.size() == 2 ? 2u : 0u);
    }
}

// A mirror that cannot be written in full (its file system full: the session's runtime folder
// is a small memory file system) is no mirror: nothing of the choice reaches the page, which is
// told, and a line says so, rather than a part passing for the whole folder. The limit on the
// size of a file this process may write stands in for the full file system.
TEST(UploadStaging, AChoiceThatCannotBeCopiedInFullKeepsNothingAndSaysSo)
{
    ScratchFolder scratch(fs::temp_directory_path());
    struct stat scratchStat {
    }, shmStat {};
    if (stat(scratch.path.c_str(), &scratchStat) != 0 || stat("/dev/shm", &shmStat) != 0
        || scratchStat.st_dev == shmStat.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own, so that files are copied";
    const fs::path chosen = scratch.path / "firmware";
    write(chosen / "a-small.txt", "a");
    write(chosen / "b-image.bin", std::string(256 << 10, 'z'));
    write(chosen / "c-small.txt", "c");

    testsupport::CapturingLogger log;
    auto area = UploadStagingArea::create("/dev/shm", &log);
    ASSERT_TRUE(area);
    UploadStagingArea::ChoiceBudget budget;
    std::optional<fs::path> staged;
    {
        // Writing past 64 KiB fails (EFBIG) instead of raising SIGXFSZ.
        struct sigaction ignore {
        }, before {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &before);
        rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit small = saved;
        small.rlim_cur = 64 << 10;
        setrlimit(RLIMIT_FSIZE, &small);
        staged = area->stage(chosen, budget);
        setrlimit(RLIMIT_FSIZE, &saved);
        sigaction(SIGXFSZ, &before, nullptr);
    }
    EXPECT_FALSE(staged);
    EXPECT_TRUE(budget.refused());
    EXPECT_FALSE(budget.exceeded);
    EXPECT_TRUE(fs::is_empty(area->root()));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("⚠️ Folder not handed to the page, as it could not be copied in full: ", 0), 0u);
    EXPECT_EQ(
        area->refusalText(budget), "The folder could not be copied in full for the page into /dev/shm (is it full?).");
    // A later choice that fits is mirrored as before.
    UploadStagingArea::ChoiceBudget next;
    write(scratch.path / "small" / "a.txt", "a");
    EXPECT_TRUE(area->stage(scratch.path / "small", next));
}

// Staging folders of processes that have ended are removed when a new area is made; those of
// live processes stay, and nothing a link inside points to is touched.
TEST(UploadStaging, FoldersOfEndedProcessesAreRemovedAtStartUp)
{
    ScratchFolder scratch(fs::temp_directory_path());
    write(scratch.path / "precious.txt", "keep me");
    pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_GT(ended, 0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    const fs::path stale = scratch.path / ("ostrilo-uploads-" + std::to_string(ended) + "-AbC123");
    const fs::path live = scratch.path / ("ostrilo-uploads-" + std::to_string(::getppid()) + "-XyZ789");
    const fs::path other = scratch.path / "ostrilo-uploads-notapid";
    for (const auto& folder : { stale, live, other })
        write(folder / "0" / "Presets" / "a.txt", "a");
    fs::create_symlink(scratch.path / "precious.txt", stale / "0" / "Presets" / "link");
    fs::create_directory_symlink(scratch.path, stale / "0" / "up");

    testsupport::CapturingLogger log;
    auto area = UploadStagingArea::create(scratch.path, &log);
    ASSERT_TRUE(area);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    EXPECT_TRUE(fs::exists(live / "0" / "Presets" / "a.txt"));
    EXPECT_TRUE(fs::exists(other / "0" / "Presets" / "a.txt"));
    EXPECT_EQ(contents(scratch.path / "precious.txt"), "keep me");
    EXPECT_EQ(area->root().filename().string().rfind("ostrilo-uploads-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(log.lines(),
        std::vector<std::string> {
            "🗑️ Removed the upload folder of ended process " + std::to_string(ended) + ": " + stale.string() });
    // A second area of this same, live process leaves the first alone.
    auto second = UploadStagingArea::create(scratch.path, &log);
    ASSERT_TRUE(second);
    EXPECT_TRUE(fs::is_directory(area->root()));
}

TEST(UploadStaging, StagingFoldersLiveInTheSessionsRuntimeFolder)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string before = saved ? saved : "";
    ScratchFolder runtime(fs::temp_directory_path());
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    EXPECT_EQ(UploadStagingArea::defaultParent(), runtime.path);
    ::setenv("XDG_RUNTIME_DIR", (runtime.path / "missing").c_str(), 1);
    EXPECT_EQ(UploadStagingArea::defaultParent(), fs::temp_directory_path());
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(UploadStagingArea::defaultParent(), fs::temp_directory_path());
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
}

} // namespace

#include "app/ui/WebViewUploadStaging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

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
            auto area = UploadStagingArea::create(base);
            ASSERT_TRUE(area);
            root = area->root();
            EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);

            auto mirror = area->stage(tree);
            ASSERT_TRUE(mirror);
            EXPECT_EQ(mirror->filename(), "Presets 2024");
            EXPECT_EQ(filesUnder(*mirror), expectedFiles);
            EXPECT_TRUE(fs::is_directory(*mirror / "empty"));
            EXPECT_EQ(fs::last_write_time(*mirror / "a.txt"), fs::last_write_time(tree / "a.txt"));
            for (const auto& entry : fs::recursive_directory_iterator(*mirror))
                EXPECT_FALSE(entry.is_symlink()) << entry.path();

            // A second choice of the same folder (trailing slash and all) gets a mirror of
            // its own; the first stays, as the page may still read its files.
            auto again = area->stage(tree.string() + "/");
            ASSERT_TRUE(again);
            EXPECT_NE(*again, *mirror);
            EXPECT_EQ(again->filename(), "Presets 2024");
            EXPECT_EQ(filesUnder(*mirror), expectedFiles);

            // Only folders are mirrored.
            EXPECT_FALSE(area->stage(tree / "a.txt"));
            EXPECT_FALSE(area->stage(tree / "missing"));
            EXPECT_FALSE(area->stage(tree / "link-to-a"));
        }
        // The area takes its mirrors with it; the chosen folder is untouched.
        EXPECT_FALSE(fs::exists(root));
        EXPECT_EQ(contents(tree / "a.txt"), "alpha");
        EXPECT_EQ(contents(tree / ".hidden"), "secret");
    }
}

} // namespace

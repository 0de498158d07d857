// Covering a directory in a test's private mount namespace: a tree the
// tests use (the source tree, the build tree, $TMPDIR) that lies below the
// covered directory stays where it is, readable and writable, and what is
// written there reaches the real tree.
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/tree_paths.h"

namespace {
namespace cover_test {

namespace {

// The directories the suite covers, each with the mount options it uses
// there and whether an overlay covers it too.
struct Covered {
    const char* dir;
    const char* options;
    bool overlay;
};
const Covered coveredDirs[] = {
    {"/tmp", "mode=1777", false},  {"/root", "mode=0700", true},  {"/srv", "mode=0755", true},
    {"/opt", "mode=0755", true},   {"/usr/local", "mode=0755", true}, {"/etc", "mode=0755", true},
    {"/mnt", "mode=0700", true},   {"/run", "mode=0755", false},
    // A read-only /tmp, as a test of what fails without a writable /tmp uses.
    {"/tmp", "ro", false},
};

void make_dir(const std::string& path, mode_t mode) {
    CHILD_ASSERT(::mkdir(path.c_str(), mode) == 0);
    CHILD_ASSERT(::chmod(path.c_str(), mode) == 0);
}

} // namespace

TEST(CoverDirectory, TreeBelowStaysReadableAndWritable) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    const std::string buildTmp = boost::filesystem::temp_directory_path().string();
    for (const Covered& c : coveredDirs) {
        for (const bool overlay : {false, true}) {
            if (overlay && !c.overlay) continue;
            SCOPED_TRACE(std::string(c.dir) + (overlay ? " (overlay)" : " (tmpfs)"));
            testsupport::TempDir real;
            testsupport::write_file(real.file("seen"), "from outside");
            const int status = testsupport::run_isolated([&] {
                // The tree is put below the directory on a stage of the
                // child's own (nothing of the machine's is touched): below a
                // folder no other user may enter, in a path with a blank, as
                // a checkout may lie.
                const std::string dir = c.dir;
                CHILD_ASSERT(testsupport::mount_tmpfs(dir, "mode=0755"));
                const std::string place = dir + "/qv place", tree = place + "/tree dir";
                make_dir(place, 0700);
                make_dir(tree, 0755);
                testsupport::write_file(place + "/stage only", "");
                CHILD_ASSERT(::mount(real.path().c_str(), tree.c_str(), nullptr, MS_BIND, nullptr) == 0);
                CHILD_ASSERT(::setenv("TMPDIR", tree.c_str(), 1) == 0);

                if (overlay) {
                    CHILD_ASSERT(::mkdir("/tmp/qv-layer", 0700) == 0 && testsupport::mount_tmpfs("/tmp/qv-layer", "mode=0700"));
                    make_dir("/tmp/qv-layer/upper", 0755);
                    make_dir("/tmp/qv-layer/work", 0700);
                    CHILD_ASSERT(testsupport::mount_overlay(dir, "/tmp/qv-layer/upper", "/tmp/qv-layer/work"));
                    // The directory as it was shows through the overlay.
                    CHILD_ASSERT(testsupport::present(place + "/stage only"));
                } else {
                    CHILD_ASSERT(testsupport::mount_tmpfs(dir, c.options));
                    // A fresh file system: nothing of the stage but the tree.
                    CHILD_ASSERT(!testsupport::present(place + "/stage only"));
                    // A read-only cover stays read-only around the trees.
                    if (std::string(c.options) == "ro") CHILD_ASSERT(::mkdir((dir + "/new").c_str(), 0755) != 0);
                }
                CHILD_ASSERT(testsupport::read_file(tree + "/seen") == "from outside");
                testsupport::write_file(tree + "/written", "from inside");
                // boost's temporary directory is $TMPDIR, as in every test.
                CHILD_ASSERT(boost::filesystem::temp_directory_path().string() == tree);
                { testsupport::TempDir nested; CHILD_ASSERT(testsupport::present(nested.path())); }
                // The source and build trees of this run, wherever they lie.
                CHILD_ASSERT(testsupport::present(std::string(QV_SOURCE_DIR) + "/tests/support/cover_test.cpp"));
                CHILD_ASSERT(testsupport::present(buildTmp));
            });
            EXPECT_EQ(status, 0);
            EXPECT_EQ(testsupport::read_file(real.file("written")), "from inside");
        }
    }
}

// A covered directory that is a kept tree itself, or lies inside one (a
// small file system over a test's own directory), binds nothing back: the
// tree's files below it are hidden, and nothing written there reaches it.
TEST(CoverDirectory, NestedAndInnerCovers) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempDir real;
    testsupport::mkdirs(real.file("inner/deeper"));
    const int status = testsupport::run_isolated([&] {
        CHILD_ASSERT(testsupport::mount_tmpfs("/srv", "mode=0755"));
        CHILD_ASSERT(::mkdir("/srv/tree", 0755) == 0);
        CHILD_ASSERT(::mount(real.path().c_str(), "/srv/tree", nullptr, MS_BIND, nullptr) == 0);
        CHILD_ASSERT(::setenv("TMPDIR", "/srv/tree/inner", 1) == 0);
        CHILD_ASSERT(testsupport::mount_tmpfs("/srv", "mode=0755"));
        testsupport::write_file("/srv/tree/inner/deeper/a", "a");
        // Inside the tree: a small file system of its own, nothing bound back.
        CHILD_ASSERT(testsupport::mount_tmpfs("/srv/tree/inner/deeper", "size=16k"));
        CHILD_ASSERT(!testsupport::present("/srv/tree/inner/deeper/a"));
        testsupport::write_file("/srv/tree/inner/deeper/b", "b");
        CHILD_ASSERT(testsupport::mount_tmpfs("/srv/tree/inner", "size=16k"));
        CHILD_ASSERT(!testsupport::present("/srv/tree/inner/deeper"));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(testsupport::read_file(real.file("inner/deeper/a")), "a");
    EXPECT_FALSE(testsupport::present(real.file("inner/deeper/b")));
}

TEST(CoverDirectory, MissingDirectoryFails) {
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    testsupport::TempDir real;
    const int status = testsupport::run_isolated([&] {
        CHILD_ASSERT(!testsupport::mount_tmpfs(real.file("absent"), "mode=0755"));
        CHILD_ASSERT(!testsupport::mount_overlay(real.file("absent"), real.file("u"), real.file("w")));
    });
    EXPECT_EQ(status, 0);
}

// No test covers a directory with a mount of its own: each goes through
// mount_tmpfs or mount_overlay, which keep the trees reachable.
TEST(CoverDirectory, TestsCoverOnlyThroughTheHelper) {
    const std::regex direct(R"re(mount\s*\(\s*"(tmpfs|overlay)"|mount\s+(-\S+\s+)*-t\s*(tmpfs|overlay))re");
    const boost::filesystem::path tests = boost::filesystem::path(QV_SOURCE_DIR) / "tests";
    std::vector<std::string> offenders;
    for (boost::filesystem::recursive_directory_iterator it(tests), end; it != end; ++it) {
        const boost::filesystem::path& p = it->path();
        if (p.parent_path().filename() == "support" || !boost::filesystem::is_regular_file(p)) continue;
        const std::string ext = p.extension().string();
        if (ext != ".cpp" && ext != ".h" && ext != ".sh" && ext != ".py") continue;
        if (std::regex_search(testsupport::read_file(p.string()), direct)) offenders.push_back(p.string());
    }
    EXPECT_TRUE(offenders.empty()) << "mounts of their own in: " << ::testing::PrintToString(offenders);
}

}  // namespace cover_test
}  // namespace

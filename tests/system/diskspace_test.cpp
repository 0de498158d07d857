/*
 * Checks free-space lookups and the reports built on them against real tmpfs mounts of known size,
 * so the expected figures can be exact. A helper mounts the file systems in an isolated child and
 * hands their common root to the test body. Directories are grouped by the file system they lie
 * on, and each group's total need is compared with what is free there. Free space counts in whole
 * steps of 1024 blocks, which is why a 5 MiB mount offers only 4 MiB.
 */
#include "system/diskspace.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/test_support.h"

namespace {
namespace diskspace_test {

namespace {

const std::string header = "Following amount of diskpace required in directories:\n";

// Runs the body in a private mount namespace with a fresh tmpfs of each
// given size (tmpfs "size=" text) mounted on <tmp>/fs0, <tmp>/fs1, ...; an
// empty tmpfs of 4 KiB pages has all its blocks available.
void with_filesystems(const std::vector<std::string>& sizes, const std::function<void(const std::string&)>& body) {
    // The skip returns from this helper only, so a test should have nothing after its call that
    // relies on the mounts.
    if (!testsupport::can_isolate()) GTEST_SKIP() << "needs root and namespaces";
    // The directory is made outside the child, so its cleanup also covers the mount points created
    // there, while the mounts stay in the child's namespace.
    testsupport::TempDir dir;
    int status = testsupport::run_isolated([&] {
        for (size_t i = 0; i < sizes.size(); ++i) {
            const std::string point = dir.path() + "/fs" + std::to_string(i);
            CHILD_ASSERT(::mkdir(point.c_str(), 0755) == 0);
            CHILD_ASSERT(testsupport::mount_tmpfs(point, "size=" + sizes[i]));
        }
        body(dir.path());
    });
    ASSERT_NE(77, status);
    EXPECT_EQ(0, status);
}

TEST(DiskSpace, EmptyRequestWritesNothing) {
    std::ostringstream report;
    EXPECT_TRUE(check_disk_space({}, report));
    EXPECT_EQ("", report.str());
}

TEST(DiskSpace, GroupsDirectoriesByFileSystem) {
    with_filesystems({"8m", "5m"}, [](const std::string& root) {
        const std::string a = root + "/fs0", b = root + "/fs1";
        CHILD_ASSERT(::mkdir((a + "/x").c_str(), 0755) == 0);
        std::vector<fs_space_t> result;
        // Groups appear in the order their file system is first met, so a joins the group opened
        // by a + "/x" although b comes between them. The missing directory ends up in no group.
        get_free_space({a + "/x", b, a, root + "/missing"}, result);
        CHILD_ASSERT(result.size() == 2);
        CHILD_ASSERT((result[0].dirs == std::vector<std::string>{a + "/x", a}));
        CHILD_ASSERT(result[0].free_kb == 8192);
        CHILD_ASSERT(result[1].dirs == std::vector<std::string>{b});
        // 1280 blocks: one whole step of 1024 blocks of 4 KiB.
        CHILD_ASSERT(result[1].free_kb == 4096);
    });
}

TEST(DiskSpace, Reports) {
    struct Case {
        const char* what;
        std::map<std::string, int> required; // "@0" and "@1" stand for the two mounts
        bool answer;
        std::string report;
    };
    // Needs are in KiB and compared before rounding to two decimals. With 4097 + 4096 = 8193
    // against 8192 free, the check fails by 1 KiB, yet the report shows 8.00 for both and 0.00 to
    // free up. Directories are listed in path order, since the request is a sorted map.
    const Case cases[] = {
        {"two directories on one file system, not enough",
         {{"@1/opt", 6144}, {"@1/usr", 2048}},
         false,
         header + "@1/opt: 6.00 Mb.\n@1/usr: 2.00 Mb.\nTotal required: 8.00 Mb, available 4.00 Mb.\n"
                  "You need to free up 4.00 Mb.\n\n"},
        {"the same two on different file systems",
         {{"@0/opt", 6144}, {"@1/usr", 2048}},
         true,
         header + "@0/opt: 6.00 Mb.\nTotal required: 6.00 Mb, available 8.00 Mb.\n\n" + header +
             "@1/usr: 2.00 Mb.\nTotal required: 2.00 Mb, available 4.00 Mb.\n\n"},
        {"total exactly the free space passes",
         {{"@0/opt", 4096}, {"@0/usr", 4096}},
         true,
         header + "@0/opt: 4.00 Mb.\n@0/usr: 4.00 Mb.\nTotal required: 8.00 Mb, available 8.00 Mb.\n\n"},
        {"one KiB more fails",
         {{"@0/opt", 4097}, {"@0/usr", 4096}},
         false,
         header + "@0/opt: 4.00 Mb.\n@0/usr: 4.00 Mb.\nTotal required: 8.00 Mb, available 8.00 Mb.\n"
                  "You need to free up 0.00 Mb.\n\n"},
        {"a size of 0 prints no line",
         {{"@0/opt", 0}},
         true,
         header + "Total required: 0.00 Mb, available 8.00 Mb.\n\n"},
        {"a missing directory is not counted",
         {{"@0/nowhere/deeper", 999999}, {"@1/usr", 1536}},
         true,
         header + "@1/usr: 1.50 Mb.\nTotal required: 1.50 Mb, available 4.00 Mb.\n\n"},
    };
    with_filesystems({"8m", "5m"}, [&](const std::string& root) {
        // These directories must exist, because a missing one is left out of the totals and would
        // change the answer.
        for (const char* d : {"/fs0/opt", "/fs0/usr", "/fs1/opt", "/fs1/usr"})
            CHILD_ASSERT(::mkdir((root + d).c_str(), 0755) == 0);
        // Turns "@1/opt" into the path of opt on the second mount, in requests and expected
        // reports alike. The loop ends only because the inserted root holds no "@" itself.
        auto expand = [&](std::string text) {
            for (std::string::size_type p; (p = text.find('@')) != std::string::npos;)
                text.replace(p, 1, root + "/fs");
            return text;
        };
        for (const Case& c : cases) {
            std::map<std::string, int> required;
            for (const auto& r : c.required) required[expand(r.first)] = r.second;
            std::ostringstream report;
            const bool answer = check_disk_space(required, report);
            EXPECT_EQ(c.answer, answer) << c.what;
            EXPECT_EQ(expand(c.report), report.str()) << c.what;
        }
        // The missing directory from the last case leaves its trace in the log summary, not in the
        // report, so it is looked for there as part of a longer text.
        CHILD_ASSERT(Log::summary.str().find("Warning! Unable to determine the amount of free disk space: " +
                                             std::string(std::strerror(ENOENT)) + "\n") != std::string::npos);
    });
}

TEST(DiskSpace, SmallAndLargeFileSystems) {
    // The size of a tmpfs is only a limit and takes no memory until files are written, so 4 TiB
    // can be mounted on a small machine.
    with_filesystems({"2m", "4t"}, [](const std::string& root) {
        // 512 blocks: fewer than 1024 count as nothing free.
        std::ostringstream small;
        // Even 1 KiB is refused here; it prints as 0.00 because 1/1024 Mb rounds down.
        CHILD_ASSERT(!check_disk_space({{root + "/fs0", 1}}, small));
        CHILD_ASSERT(small.str() == header + root + "/fs0: 0.00 Mb.\nTotal required: 0.00 Mb, available 0.00 Mb.\n"
                                                    "You need to free up 0.00 Mb.\n\n");
        // 4 TiB free must not wrap around to nothing.
        std::ostringstream large;
        // 4 TiB is 2^32 KiB, which would become 0 in a 32-bit count and make this request fail. In
        // Mb it is 4 * 1024 * 1024 = 4194304.
        CHILD_ASSERT(check_disk_space({{root + "/fs1", 1024}}, large));
        CHILD_ASSERT(large.str() == header + root + "/fs1: 1.00 Mb.\n" +
                                        "Total required: 1.00 Mb, available 4194304.00 Mb.\n\n");
    });
}

} // namespace

}  // namespace diskspace_test
}  // namespace
